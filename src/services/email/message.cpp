/*
 * Turns a message's fields into the raw text handed to the mail transport: mailboxes are parsed
 * and checked first, then headers and MIME parts are appended to one string with CRLF line ends.
 * Both mailboxes must pass before anything is written, so a bad one gives an error and no partial
 * message. Header values pass through encoders that blank out control characters and switch to an
 * encoded form for text outside printable ASCII. Bodies travel as quoted-printable and attachments
 * as Base64. The helpers share no state; the byte layout depends only on the input, the given time
 * and the random boundaries.
 */
#include "services/email/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>

#include "services/invoicing/email_templates.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/search_text.h"

namespace tolvarin::email {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_ascii_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Used to refuse an address outright, while blanks_for_controls repairs free text. Both guard the
// same thing: a CR or LF inside a value would end its header line early.
bool has_control(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in a local part or domain (RFC 6531)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Expects a non-empty user, which parse_mailbox guarantees before calling. Accepts either a quoted
// string or atoms joined by single dots.
bool valid_user(std::string_view user) {
  if (user.size() >= 2 && user.front() == '"' && user.back() == '"') {
    const auto inner = user.substr(1, user.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        ++i;
        // A backslash as the last inner character would escape the closing quote, leaving the
        // string unterminated.
        if (i == inner.size()) return false;
      } else if (inner[i] == '"') {
        return false;
      }
    }
    return true;
  }
  if (user.front() == '.' || user.back() == '.') return false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const auto c = static_cast<unsigned char>(user[i]);
    if (c == '.') {
      // Reading user[i + 1] stays in range because a trailing dot was already refused above.
      if (user[i + 1] == '.') return false;
      continue;
    }
    if (!atext(c)) return false;
  }
  return true;
}

// Expects a non-empty domain. A bracketed literal needs something between its brackets and skips
// the label rules; other domains are cut at the dots and checked label by label against the DNS
// limits of 253 and 63 bytes.
bool valid_domain(std::string_view domain) {
  if (domain.front() == '[') return domain.size() > 2 && domain.back() == ']';
  if (domain.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test also catches doubled, leading and trailing dots: "a..b" yields "a" and
    // then an empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(c >= 0x80 || std::isalnum(c) || c == '-' || c == '_')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string blanks_for_controls(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// Splits UTF-8 text into pieces of at most `max` bytes, never inside a
// character.
std::vector<std::string_view> utf8_pieces(std::string_view text, std::size_t max) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // Steps back while the byte after the cut is a UTF-8 continuation byte. With max 45 and a
    // two-byte character at offsets 44 and 45, n drops to 44 and the character opens the next
    // piece.
    std::size_t n = std::min(max, text.size());
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // Input made only of continuation bytes would bring n to 0 and loop forever; cutting at the
    // full length instead keeps the loop moving.
    if (n == 0) n = std::min(max, text.size());
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string b64(std::string_view bytes) {
  return util::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encoded_words(std::string_view text) {
  std::string out;
  // 45 bytes give 60 Base64 characters: each word stays within 75.
  for (const auto piece : utf8_pieces(text, 45)) {
    // Each further word goes on a folded line. Readers drop the white space between adjacent
    // encoded words, so the pieces join again without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + b64(piece) + "?=";
  }
  return out;
}

bool plain_printable(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  // Text holding "=?" counts as not plain, since a reader could take it for the start of an
  // encoded word and decode it.
  return text.find("=?") == std::string_view::npos;
}

// A display name as a phrase: an atom sequence as it is, else a quoted
// string, else encoded words.
std::string encode_display_name(std::string_view name) {
  const std::string clean = blanks_for_controls(name);
  if (!plain_printable(clean)) return encoded_words(clean);
  bool needs_quotes = false;
  for (const char c : clean) {
    // A dot is not an atom character, so "Dr. Meier" ends up in quotes while "Anna Meier" stays
    // bare.
    if (c != ' ' && !atext(static_cast<unsigned char>(c))) needs_quotes = true;
  }
  if (!needs_quotes) return clean;
  std::string out = "\"";
  for (const char c : clean) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string mailbox_header(const Mailbox& m) {
  if (m.display_name.empty()) return m.address;
  return encode_display_name(m.display_name) + " <" + m.address + ">";
}

// Quoted-printable (RFC 2045) with CRLF line ends: a body's line breaks are
// kept as hard breaks, long lines get soft breaks.
std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t line_length = 0;
  auto put = [&](std::string_view piece) {
    if (line_length + piece.size() > 75) {
      out += "=\r\n";
      line_length = 0;
    }
    out += piece;
    line_length += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Dropping the CR of a CRLF pair lets "\r\n" and "\n" both come out as one CRLF. A lone CR
    // falls through and is written as =0D.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += kCrlf;
      line_length = 0;
      continue;
    }
    const bool at_line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    // A space before a line end is written as =20, because trailing white space may be stripped on
    // the way. Tabs are escaped everywhere, as =09.
    const bool literal = (c >= 33 && c <= 126 && c != '=') || (c == ' ' && !at_line_end);
    if (literal) {
      put(std::string_view(reinterpret_cast<const char*>(&text[i]), 1));
    } else {
      const char encoded[3] = {'=', kHex[c >> 4], kHex[c & 0xF]};
      put(std::string_view(encoded, 3));
    }
  }
  return out;
}

// Base64 in lines of 76 characters (57 bytes each), written straight into
// the message: an attachment is the bulk of it, and is not copied again.
constexpr std::size_t kBytesPerLine = 57;

// The exact output size of append_base64_lines. 57 is a multiple of 3, so padding can occur only
// on the last line. For 100 bytes: 136 characters plus two line ends of 2 give 140.
std::size_t base64_lines_size(std::size_t bytes) {
  return (bytes + 2) / 3 * 4 + (bytes + kBytesPerLine - 1) / kBytesPerLine * kCrlf.size();
}

void append_base64_lines(std::string& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size(); i += kBytesPerLine) {
    util::base64_append(out, std::span(data + i, std::min(kBytesPerLine, bytes.size() - i)));
    out += kCrlf;
  }
}

// "=_" cannot occur in quoted-printable or Base64 output, so a boundary cannot match a line of an
// encoded part. The "=" is also why the boundary parameter must be quoted in the headers.
std::string boundary() { return "=_tolvarin_" + util::random_alphanumeric(24); }

// The closing CRLF puts the next delimiter on a line of its own even when the text has no final
// line break.
std::string text_part(std::string_view subtype, std::string_view text) {
  return "Content-Type: text/" + std::string(subtype) +
         "; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + quoted_printable(text) + "\r\n";
}

// The alternative container as a part: its headers, a blank line, its parts.
std::string alternative_part(const BodyParts& parts) {
  const std::string b = boundary();
  std::string out = "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n";
  out += "--" + b + "\r\n" + text_part("plain", parts.plain);
  // The HTML goes last because readers show the last alternative they support; the plain text is
  // the fallback.
  if (parts.html) out += "--" + b + "\r\n" + text_part("html", *parts.html);
  out += "--" + b + "--\r\n";
  return out;
}

// A file name parameter: quoted when printable ASCII, else RFC 2231.
std::string file_name_parameter(std::string_view name, std::string_view parameter) {
  const std::string clean = blanks_for_controls(name);
  if (plain_printable(clean)) {
    std::string out = std::string(parameter) + "=\"";
    for (const char c : clean) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(parameter) + "*=UTF-8''";
  for (const char ch : clean) {
    const auto c = static_cast<unsigned char>(ch);
    // Everything outside this set becomes %XX, including "%", "'" and "*", which have a meaning in
    // the RFC 2231 syntax. "Müller.pdf" gives filename*=UTF-8''M%C3%BCller.pdf.
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The name is written twice, as "name" and as "filename", since some readers look only at the
// former. No extra CRLF is needed at the end: the last Base64 line brings its own.
void append_attachment_part(std::string& out, const Attachment& a) {
  out += "Content-Type: application/pdf; " + file_name_parameter(a.file_name, "name") +
         "\r\nContent-Disposition: attachment; " + file_name_parameter(a.file_name, "filename") +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  append_base64_lines(out, a.content);
}

}  // namespace

// Accepts a bare address or "Name <address>". The checks run in an order that later ones rely on:
// the split at "@" ensures a non-empty user and domain before valid_user and valid_domain look at
// their first characters.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  if (has_control(text)) return std::unexpected("Invalid input");
  Mailbox out;
  std::string_view address = trim_blanks(text);
  const auto open = address.find('<');
  const auto close = address.rfind('>');
  if (open != std::string_view::npos || close != std::string_view::npos) {
    // The first "<" and the last ">" must be the only ones and in that order, so "a <b> <c>" is
    // refused.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        address.find('<', open + 1) != std::string_view::npos ||
        address.substr(0, close).find('>') != std::string_view::npos) {
      return std::unexpected("Unbalanced angle bracket");
    }
    if (!trim_blanks(address.substr(close + 1)).empty()) return std::unexpected("Invalid input");
    std::string_view name = trim_blanks(address.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    out.display_name = std::string(name);
    address = trim_blanks(address.substr(open + 1, close - open - 1));
  }
  if (address.empty()) return std::unexpected("Invalid input");
  // The last "@" separates user and domain, because a quoted user may contain one itself.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return std::unexpected("Missing domain or user");
  }
  const auto user = address.substr(0, at);
  const auto domain = address.substr(at + 1);
  if (address.find_first_of(" \t") != std::string_view::npos && user.front() != '"') {
    return std::unexpected("Invalid input");
  }
  // Must come with the checks below: atext and valid_domain let every byte from 0x80 up pass and
  // leave the encoding to this test.
  if (!util::is_valid_utf8(address)) return std::unexpected("Invalid input");
  if (!valid_user(user)) return std::unexpected("Invalid email user");
  if (!valid_domain(domain)) return std::unexpected("Invalid email domain");
  out.address = std::string(address);
  return out;
}

// Text counts as HTML once it holds both "<" and ">"; with only one of them, as in "a < b", it
// stays plain and gets no HTML part.
BodyParts build_email_body(std::string_view body) {
  const bool html = body.find('<') != std::string_view::npos && body.find('>') != std::string_view::npos;
  if (!html) return {std::string(body), std::nullopt};
  return {invoicing::html_to_plain_text(body), std::string(body)};
}

std::string attachment_name(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  // The fallback covers a path without a file name and a name that is not UTF-8, which the header
  // parameter would otherwise declare as UTF-8.
  if (name.empty() || !util::is_valid_utf8(name)) return "invoice.pdf";
  return name;
}

std::string encode_header_text(std::string_view text) {
  const std::string clean = blanks_for_controls(text);
  // Long plain lines are encoded too, so that no header line outgrows the
  // limit of 998 characters.
  if (plain_printable(clean) && clean.size() <= 900) return clean;
  return encoded_words(clean);
}

std::string rfc5322_date(util::SystemTime t) {
  static constexpr std::array<std::string_view, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  // Day 0, 1 January 1970, was a Thursday, so the table starts there. The second modulo keeps
  // earlier days in range: day -1 gives 6, "Wed".
  const auto weekday = static_cast<std::size_t>(((day.time_since_epoch().count() % 7) + 7) % 7);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02lld:%02lld:%02lld +0000", kDays[weekday].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  return buffer;
}

CommandResult<OutgoingMessage> assemble_message(const MessageInput& input, util::SystemTime now) {
  auto from = parse_mailbox(input.from);
  if (!from)
    return std::unexpected(CommandError(CommandError::Kind::ValidationError, "invalid from email: " + from.error()));
  auto to = parse_mailbox(input.to);
  if (!to) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError, "invalid recipient email: " + to.error()));
  }
  std::string data;
  if (input.attachments) {
    // Room for the attachments up front, so the message grows in place.
    std::size_t room = 4096 + 3 * input.body.size();
    // Per attachment: 512 for the fixed header text, 6 bytes per name byte (%XX is three, and the
    // name appears twice), and the exact Base64 size. An estimate too low would only cost a
    // reallocation.
    for (const auto& a : *input.attachments) room += 512 + 6 * a.file_name.size() + base64_lines_size(a.content.size());
    data.reserve(room);
  }
  data += "Date: " + rfc5322_date(now) + "\r\n";
  data += "From: " + mailbox_header(*from) + "\r\n";
  data += "To: " + mailbox_header(*to) + "\r\n";
  data += "Subject: " + encode_header_text(input.subject) + "\r\n";
  data += "MIME-Version: 1.0\r\n";
  const BodyParts parts = build_email_body(input.body);
  if (!input.attachments) {
    // alternative_part begins with its own Content-Type line, so here it continues the message
    // headers, and below it serves as the first part of the mixed container. A blank line before
    // it would end the headers too soon.
    data += alternative_part(parts);
  } else {
    const std::string b = boundary();
    data += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
    data += "--" + b + "\r\n" + alternative_part(parts);
    // A list that is present but empty still yields a mixed container, holding just the body.
    for (const auto& a : *input.attachments) {
      data += "--" + b + "\r\n";
      append_attachment_part(data, a);
    }
    data += "--" + b + "--\r\n";
  }
  // The bare addresses go along for the envelope; display names appear only in the headers. Moving
  // them out is possible here because the header lines have already been written.
  return OutgoingMessage{std::move(from->address), std::move(to->address), std::move(data)};
}

}  // namespace tolvarin::email
