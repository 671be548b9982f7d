#pragma once
// E-mail messages as they leave: mailboxes parsed from the settings and the
// caller's recipient, a body offered as plain text and, when it looks like
// HTML, as HTML too, PDF attachments, and the whole message written out as
// the bytes handed to the SMTP transport (CRLF line ends, headers encoded).
//
// Header values never carry a line break of their own: CR, LF and the other
// control characters of a subject or a display name become blanks, and any
// value that is not plain printable ASCII is written as RFC 2047 encoded
// words, so no value can add a header.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/command_error.h"

namespace tolvarin::email {

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // "user@domain"
};

// A bare address, or a display name followed by the address in angle
// brackets. Refusals are the reason texts "Missing domain or user",
// "Unbalanced angle bracket", "Invalid email user", "Invalid email domain"
// and "Invalid input".
[[nodiscard]] std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// The alternative container of a body: the HTML part is there when the body
// holds at least one '<' and one '>' (anywhere); the plain part is then the
// body with its tags taken out.
struct BodyParts {
  std::string plain;
  std::optional<std::string> html;
};
[[nodiscard]] BodyParts build_email_body(std::string_view body);

struct Attachment {
  std::string file_name;  // as shown to the recipient
  std::string content;    // the file's bytes
};

// The attachment name of an invoice file: its last path component when it
// has one and it is valid UTF-8, else "invoice.pdf".
[[nodiscard]] std::string attachment_name(const std::filesystem::path& file);

// What the transport sends: the envelope and the whole message text.
struct OutgoingMessage {
  std::string sender;     // envelope sender address
  std::string recipient;  // envelope recipient address
  std::string data;       // headers, blank line, body; CRLF line ends

  bool operator==(const OutgoingMessage&) const = default;
};

struct MessageInput {
  std::string_view from;     // smtp_from_email as stored
  std::string_view to;       // the recipient text as the caller hands it over
  std::string_view subject;  // used unchanged (encoded for the header)
  std::string_view body;
  // Present for invoices: the message is multipart/mixed with the body
  // first; absent: the body's alternative container is the whole message.
  std::optional<std::vector<Attachment>> attachments;
};

// Sender, recipient, subject, body, attachments; Date and MIME-Version added
// at `now`. Refusals: ValidationError "invalid from email: <reason>" or
// "invalid recipient email: <reason>" (built directly: no field, no event).
[[nodiscard]] CommandResult<OutgoingMessage> assemble_message(const MessageInput& input, util::SystemTime now);

// RFC 2047 "B" encoded words of `text` (folded), or the text itself when it
// is printable ASCII that can stand in an unstructured header as it is.
[[nodiscard]] std::string encode_header_text(std::string_view text);

// "Thu, 17 Dec 2026 14:30:05 +0000".
[[nodiscard]] std::string rfc5322_date(util::SystemTime t);

}  // namespace tolvarin::email
