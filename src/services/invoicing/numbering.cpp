/*
 * Issues invoice numbers from per-period counters kept in the application settings and records
 * them on sessions. The stored scheme and the numbering month give a period key, the key picks a
 * counter, and scheme, prefix and counter render the text. Peeking and allocating share that path,
 * so a document printed from a peek can be recorded as long as allocation still renders the same
 * text. Recording holds one write transaction in which it reads the session, allocates and
 * compares, places the file, updates the session and commits, so counter and session change
 * together. Saving the settings and allocating open no transaction themselves and rely on their
 * caller's.
 */
#include "services/invoicing/numbering.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "database/app_settings.h"
#include "database/command_errors.h"
#include "services/validation/validators.h"
#include "util/clock.h"
#include "util/time_format.h"

namespace tolvarin::invoicing {
namespace {

using json::Json;

// The first three keys hold the scheme and change only when the settings are saved; the last holds
// the counters and is also rewritten by each allocation.
constexpr std::string_view kFormatKey = "invoice_number_format";
constexpr std::string_view kTemplateKey = "invoice_number_template";
constexpr std::string_view kPaddingKey = "invoice_seq_padding";
constexpr std::string_view kSequencesKey = "invoice_sequences";

constexpr std::uint32_t kDefaultPadding = 4;
// A stored width is only ever 1..10 when written by the settings command; a
// larger one written by hand is read as 10 so that no number grows absurdly.
constexpr std::uint32_t kMaxPadding = 10;
constexpr std::size_t kMaxNumberTemplateChars = 40;

// The search resumes after the inserted text, so a replacement is not scanned again for the same
// variable. `from` must not be empty: an empty needle matches at every position and the loop would
// not end.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string two_digits(unsigned month) {
  std::string out = std::to_string(month);
  if (out.size() < 2) out.insert(0, 2 - out.size(), '0');
  return out;
}

// The width is a minimum, not a limit: 12 at width 4 gives "0012", while 12345 at width 4 stays
// "12345" and so remains distinct.
std::string zero_filled(std::uint32_t sequence, std::uint32_t width) {
  std::string out = std::to_string(sequence);
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

bool template_has(const std::optional<std::string>& custom_template, std::string_view variable) {
  return custom_template && custom_template->find(variable) != std::string::npos;
}

CommandError sql_failure(const db::SqlError& e) { return db::command_error(e); }

// The next sequence held for `period`: a JSON whole number above 0, else 1.
std::uint32_t next_sequence_of(const Json& sequences, const std::string& period) {
  auto entry = sequences.find(period);
  if (entry == sequences.end()) return 1;
  if (entry->is_number_unsigned()) {
    const auto v = entry->get<std::uint64_t>();
    if (v == 0) return 1;
    // Clamping instead of a plain cast keeps an oversized counter from wrapping to a small,
    // already used sequence. The clamped 4294967295 is above kMaxInvoiceSequence, so allocation
    // refuses it.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  }
  if (entry->is_number_integer()) {
    const auto v = entry->get<std::int64_t>();
    if (v <= 0) return 1;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  }
  // A value that is not a whole number, such as the string "7", counts as no counter.
  return 1;
}

// The counter object with `period` set to `value`, keys in ascending order.
std::string sequences_text(const Json& sequences, const std::string& period, std::uint64_t value) {
  // Counters of the other periods are carried over, so a return to an earlier format or period
  // finds its series where it stopped. With "all" and "2026-02" stored, setting "2026-03" writes
  // "2026-02", "2026-03", "all".
  std::map<std::string, Json> sorted;
  for (auto it = sequences.begin(); it != sequences.end(); ++it) sorted[it.key()] = it.value();
  sorted[period] = Json(value);
  Json out = Json::object();
  for (auto& [key, v] : sorted) out[key] = std::move(v);
  return json::compact(out);
}

// Scheme, period and next sequence of the current counter.
struct NextNumber {
  NumberingScheme scheme;
  std::string period;
  // The whole object as read, kept so that allocation can write it back with one period advanced
  // and the rest intact.
  Json sequences;
  std::uint32_t sequence = 1;
};

// Common first half of reading the settings, peeking and allocating. Because they all derive the
// period and the sequence here, the same settings, counters and date lead each of them to the same
// number.
CommandResult<NextNumber> next_number(db::Connection& conn, int year, unsigned month) {
  auto scheme = load_format_template_padding(conn);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  NextNumber out;
  out.period = invoice_period_key(scheme->format, scheme->custom_template, year, month);
  auto sequences = read_sequences(conn);
  if (!sequences) return std::unexpected(std::move(sequences.error()));
  out.sequences = std::move(*sequences);
  out.sequence = next_sequence_of(out.sequences, out.period);
  // Moved last, because the period key above is still computed from this format and template.
  out.scheme = std::move(*scheme);
  return out;
}

std::string render(const NextNumber& next, std::string_view prefix, int year, unsigned month) {
  return format_invoice_number(next.scheme.format, next.scheme.custom_template, prefix, year, month, next.sequence,
                               next.scheme.padding);
}

// The session's billing columns as the assignment reads them.
struct SessionBilling {
  // Empty or blank means the session has not been numbered yet; any other text is kept when the
  // invoice is recorded again.
  std::optional<std::string> invoice_number;
  std::string currency;
  std::optional<double> billed_amount;
  std::optional<std::int64_t> billed_amount_minor;
};

// Minor units of a major amount in the session's currency (sessions of an
// unknown currency count in hundredths, as euros do).
std::optional<std::int64_t> minor_units(double amount, std::string_view currency) {
  // An infinite or NaN amount has no whole number of minor units, so it yields none rather than
  // reaching the conversion.
  if (!std::isfinite(amount)) return std::nullopt;
  auto code = validation::parse_currency_code(currency);
  return validation::to_minor_units(amount, code ? *code : validation::Currency::Eur);
}

bool is_blank(const std::optional<std::string>& number) { return !number || validation::trim(*number).empty(); }

}  // namespace

// The position in the name array is cast straight to the enumerator, so both lists must keep the
// same order; the reading and saving of settings index the array the opposite way. The match is
// exact: "year_seq" or a name with a space is refused.
std::expected<InvoiceNumberFormat, std::string> parse_invoice_number_format(std::string_view text) {
  for (std::size_t i = 0; i < kInvoiceNumberFormatNames.size(); ++i) {
    if (kInvoiceNumberFormatNames[i] == text) return static_cast<InvoiceNumberFormat>(i);
  }
  return std::unexpected("unknown invoice number format: " + std::string(text));
}

// The key decides when a series restarts at 1. For March 2026 it is "2026", "2026-03" or "all".
// The month key includes the year even when a template shows only {month}, so March 2026 and March
// 2027 count separately.
std::string invoice_period_key(InvoiceNumberFormat format, const std::optional<std::string>& custom_template, int year,
                               unsigned month) {
  const std::string year_key = std::to_string(year);
  const std::string month_key = year_key + "-" + two_digits(month);
  switch (format) {
    case InvoiceNumberFormat::YearSeq:
      return year_key;
    case InvoiceNumberFormat::YearMonthSeq:
      return month_key;
    case InvoiceNumberFormat::Seq:
      return "all";
    case InvoiceNumberFormat::Custom:
      // The month is tested first because a template with both variables needs the narrower
      // period; testing the year first would keep one series running across its months.
      if (template_has(custom_template, "{month}")) return month_key;
      if (template_has(custom_template, "{year}")) return year_key;
      return "all";
  }
  return "all";
}

// With prefix "FA", March 2026, sequence 12 and padding 4, the fixed formats give "FA-2026-0012",
// "FA-202603-0012" and "FA-0012". sequence_of_invoice_number recognises old numbers by calling
// this again, so a change of layout here also changes which issued numbers it can find.
std::string format_invoice_number(InvoiceNumberFormat format, const std::optional<std::string>& custom_template,
                                  std::string_view prefix, int year, unsigned month, std::uint32_t sequence,
                                  std::uint32_t padding) {
  const std::string seq = zero_filled(sequence, padding);
  const std::string_view trimmed = validation::trim(prefix);
  if (format == InvoiceNumberFormat::Custom) {
    std::string out = custom_template.value_or("");
    // The prefix goes in first, so the later passes also see its text. A custom template gets its
    // prefix only where it says {prefix}; none is joined in front.
    replace_every(out, "{prefix}", trimmed);
    replace_every(out, "{year}", std::to_string(year));
    replace_every(out, "{month}", two_digits(month));
    replace_every(out, "{seq}", seq);
    return out;
  }
  std::string joined;
  switch (format) {
    case InvoiceNumberFormat::YearSeq:
      joined = std::to_string(year) + "-" + seq;
      break;
    case InvoiceNumberFormat::YearMonthSeq:
      joined = std::to_string(year) + two_digits(month) + "-" + seq;
      break;
    // Only the plain sequence format gets here, since the custom one has already returned.
    default:
      joined = seq;
      break;
  }
  if (trimmed.empty()) return joined;
  return std::string(trimmed) + "-" + joined;
}

// Tries each run of digits as the sequence, from left to right, and accepts the first one that
// renders back to the whole number. For "FA-2026-0012" under YEAR_SEQ, the run 2026 would render
// "FA-2026-2026" and fails; the run 0012 renders the same text, so the answer is 12. A number of
// another year or prefix matches no run. With the template "{year}{seq}" the digits form a single
// run, "20260012", which does not render back, so such numbers are not recognised.
std::optional<std::uint32_t> sequence_of_invoice_number(InvoiceNumberFormat format,
                                                        const std::optional<std::string>& custom_template,
                                                        std::string_view prefix, int year, unsigned month,
                                                        std::string_view number) {
  std::size_t i = 0;
  while (i < number.size()) {
    if (number[i] < '0' || number[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < number.size() && number[end] >= '0' && number[end] <= '9') ++end;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data() + i, number.data() + end, value);
    // A run too large for 32 bits fails to parse and is passed over, and the search goes on after
    // it.
    if (ec == std::errc() && ptr == number.data() + end) {
      // The width comes from the run itself, so numbers issued under another padding still count:
      // "FA-2026-012" is tried at width 3.
      const auto width = static_cast<std::uint32_t>(end - i);
      if (format_invoice_number(format, custom_template, prefix, year, month, value, width) == number) return value;
    }
    i = end;
  }
  return std::nullopt;
}

std::expected<void, std::string> validate_custom_template(std::string_view custom_template) {
  if (validation::trim(custom_template).empty()) return std::unexpected("custom template must not be empty");
  if (validation::char_count(custom_template) > kMaxNumberTemplateChars) {
    return std::unexpected("custom template too long (max " + std::to_string(kMaxNumberTemplateChars) + " characters)");
  }
  if (custom_template.find("{seq}") == std::string_view::npos) {
    return std::unexpected("custom template must contain {seq}");
  }
  // Spaces and the bytes of non-ASCII characters fail this test too.
  const bool allowed = std::all_of(custom_template.begin(), custom_template.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("()-/_{}").find(c) != std::string_view::npos;
  });
  if (!allowed) return std::unexpected("custom template has invalid characters");
  // Once the known variables are removed, any brace left belongs to an unknown or broken one:
  // "{day}-{seq}" leaves "{day}-" and is refused. Nested text such as "{se{seq}q}" leaves "{seq}"
  // behind, because the search does not go back, and is refused as well.
  std::string rest(custom_template);
  for (std::string_view variable : {"{prefix}", "{year}", "{month}", "{seq}"}) replace_every(rest, variable, "");
  if (rest.find_first_of("{}") != std::string::npos) {
    return std::unexpected("custom template contains unknown variables");
  }
  return {};
}

std::vector<InvoiceNumberDuplicate> find_duplicate_invoice_numbers(const std::vector<std::string>& numbers) {
  std::map<std::string, std::uint32_t> counts;
  for (const auto& number : numbers) {
    const std::string_view trimmed = validation::trim(number);
    // Blank entries are unnumbered rather than equal to each other, so they are not counted.
    if (!trimmed.empty()) ++counts[std::string(trimmed)];
  }
  std::vector<InvoiceNumberDuplicate> out;
  for (auto& [number, count] : counts) {
    if (count >= 2) out.push_back({number, count});
  }
  return out;
}

CommandResult<Json> read_sequences(db::Connection& conn) {
  auto stored = db::read_app_setting(conn, kSequencesKey);
  if (!stored) return std::unexpected(sql_failure(stored.error()));
  auto parsed = json::parse(stored->value_or("{}"));
  // Unreadable text is an error and not an empty object, since starting from {} would restart
  // every series at 1.
  if (!parsed) return std::unexpected(CommandError(CommandError::Kind::Internal, "read_sequences: " + parsed.error()));
  if (!parsed->is_object()) return Json::object();
  json::strip_duplicate_marks(*parsed);
  return std::move(*parsed);
}

CommandResult<NumberingScheme> load_format_template_padding(db::Connection& conn) {
  NumberingScheme out;
  auto format = db::read_app_setting(conn, kFormatKey);
  if (!format) return std::unexpected(sql_failure(format.error()));
  // Only an absent setting falls back to the default; unknown text is reported, as guessing a
  // format would number invoices in the wrong series.
  auto parsed = parse_invoice_number_format(format->value_or("YEAR_SEQ"));
  if (!parsed) {
    return std::unexpected(
        CommandError(CommandError::Kind::Internal, "load_format_template_padding: " + parsed.error()));
  }
  out.format = *parsed;
  auto custom_template = db::read_app_setting(conn, kTemplateKey);
  if (!custom_template) return std::unexpected(sql_failure(custom_template.error()));
  // An absent template and an empty one behave alike later: neither contains a variable, and both
  // render as empty text.
  out.custom_template = std::move(*custom_template);
  auto padding = db::read_app_setting(conn, kPaddingKey);
  if (!padding) return std::unexpected(sql_failure(padding.error()));
  out.padding = kDefaultPadding;
  if (*padding) {
    std::string_view text = validation::trim(**padding);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t width = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), width);
    // The whole text must be digits after an optional plus sign: "+6" gives 6, "12" gives 10 and
    // "0" gives 0, meaning no fill. "4px", "-3", a lone "+" or a value beyond 64 bits keeps the
    // default.
    if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) {
      out.padding = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, kMaxPadding));
    }
  }
  return out;
}

CommandResult<std::vector<std::string>> list_issued_invoice_numbers(db::Connection& conn) {
  // Numbers of every period and prefix are returned; the caller sorts out those that fit its
  // scheme.
  auto rows = conn.query_all(
      "SELECT invoice_number FROM session WHERE invoice_number IS NOT NULL AND TRIM(invoice_number) <> ''", {},
      [](const db::Row& r) { return r.text("invoice_number"); });
  if (!rows) return std::unexpected(sql_failure(rows.error()));
  return std::move(*rows);
}

CommandResult<InvoiceNumberingSettings> read_invoice_numbering(db::Connection& conn, int year, unsigned month) {
  auto next = next_number(conn, year, month);
  if (!next) return std::unexpected(std::move(next.error()));
  return InvoiceNumberingSettings{std::string(kInvoiceNumberFormatNames[static_cast<std::size_t>(next->scheme.format)]),
                                  next->scheme.custom_template, next->scheme.padding, next->period, next->sequence};
}

CommandResult<InvoiceNumberingSettings> save_invoice_numbering(db::Connection& conn, std::string_view prefix,
                                                               InvoiceNumberFormat format,
                                                               const std::optional<std::string>& custom_template,
                                                               std::uint32_t padding, std::uint32_t next_number,
                                                               int year, unsigned month) {
  // The key follows the scheme being saved, not the stored one, so the counter set below is the
  // one the new scheme will read.
  const std::string period = invoice_period_key(format, custom_template, year, month);
  auto issued = list_issued_invoice_numbers(conn);
  if (!issued) return std::unexpected(std::move(issued.error()));
  std::optional<std::uint32_t> greatest;
  for (const auto& number : *issued) {
    auto sequence = sequence_of_invoice_number(format, custom_template, prefix, year, month, number);
    // Issued numbers that the new scheme would not have rendered for this month give no sequence
    // and set no lower bound.
    if (sequence && (!greatest || *sequence > *greatest)) greatest = sequence;
  }
  // If 12 is the greatest sequence found, 12 is refused and 13 accepted. The check comes before
  // the first write, so a refusal leaves the settings as they were.
  if (greatest && next_number <= *greatest) {
    const std::string max = std::to_string(*greatest);
    return std::unexpected(CommandError::validation(
        "current_next_number", "next number " + std::to_string(next_number) +
                                   " would reissue an already-issued invoice number (max issued sequence for this "
                                   "period is " +
                                   max + "); it must be greater than " + max));
  }
  const std::string format_name(kInvoiceNumberFormatNames[static_cast<std::size_t>(format)]);
  // A failure partway leaves the earlier writes to the caller's transaction, which must roll back
  // or the scheme would be half changed.
  for (const auto& [key, value] : {std::pair<std::string_view, std::string>{kFormatKey, format_name},
                                   {kTemplateKey, custom_template.value_or("")},
                                   {kPaddingKey, std::to_string(padding)}}) {
    if (auto w = db::write_app_setting(conn, key, value); !w) return std::unexpected(sql_failure(w.error()));
  }
  auto sequences = read_sequences(conn);
  if (!sequences) return std::unexpected(std::move(sequences.error()));
  if (auto w = db::write_app_setting(conn, kSequencesKey, sequences_text(*sequences, period, next_number)); !w) {
    return std::unexpected(sql_failure(w.error()));
  }
  return InvoiceNumberingSettings{format_name, custom_template, padding, period, next_number};
}

// Neither the sequence ceiling nor an existing holder of the number is checked here; both checks
// belong to allocation.
CommandResult<std::string> peek_invoice_number(db::Connection& conn, std::string_view prefix, int year,
                                               unsigned month) {
  auto next = next_number(conn, year, month);
  if (!next) return std::unexpected(std::move(next.error()));
  return render(*next, prefix, year, month);
}

CommandResult<std::string> allocate_invoice_number(db::Connection& conn, std::string_view prefix, int year,
                                                   unsigned month) {
  auto next = next_number(conn, year, month);
  if (!next) return std::unexpected(std::move(next.error()));
  // 9999999 itself is still issued and moves the counter to 10000000; the following call stops
  // here.
  if (next->sequence > kMaxInvoiceSequence) {
    return std::unexpected(
        CommandError(CommandError::Kind::Internal, "invoice sequence overflow for period: " + next->period));
  }
  std::string number = render(*next, prefix, year, month);
  // The counter cannot tell that a number of this shape was already printed
  // on an invoice (a prefix changed back, a lowered counter, a template whose
  // sequence is not recognisable): the sessions can.
  auto taken =
      conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM session WHERE TRIM(invoice_number) = ?1)", {number});
  if (!taken) return std::unexpected(sql_failure(taken.error()));
  if (*taken != 0) {
    return std::unexpected(CommandError::validation(
        "invoice_number",
        "number " + number + " was already issued; set the next number above it in the numbering settings"));
  }
  // The counter advances only after both checks, so a refusal consumes nothing. The sum is made in
  // 64 bits, and the caller's transaction ties this write to the session that receives the number.
  if (auto w = db::write_app_setting(conn, kSequencesKey,
                                     sequences_text(next->sequences, next->period, std::uint64_t{next->sequence} + 1));
      !w) {
    return std::unexpected(sql_failure(w.error()));
  }
  return number;
}

CommandResult<std::string> invoice_number_to_print(db::Connection& conn, const std::optional<std::string>& stored,
                                                   std::string_view prefix) {
  // The stored text is returned as it is, without trimming, so a reprint carries the number the
  // session holds.
  if (!is_blank(stored)) return *stored;
  const NumberingDate date = current_numbering_date();
  return peek_invoice_number(conn, prefix, date.year, date.month);
}

CommandResult<std::string> assign_invoice_number(db::Connection& conn, std::int64_t session_id,
                                                 std::string_view rendered, std::string_view prefix,
                                                 std::string_view invoice_file_path, double billed_amount) {
  // The path is already known, so the placing step only hands it back. Capturing by reference
  // works because the callback runs before this call returns.
  return assign_invoice_number_placing(
      conn, session_id, rendered, prefix,
      [&]() -> CommandResult<std::string> { return std::string(invoice_file_path); }, billed_amount);
}

CommandResult<std::string> assign_invoice_number_placing(db::Connection& conn, std::int64_t session_id,
                                                         std::string_view rendered, std::string_view prefix,
                                                         const std::function<CommandResult<std::string>()>& place_file,
                                                         double billed_amount) {
  // The clock is read once, before waiting for the lock, so the numbering period and `updated_at`
  // come from the same instant even if the wait crosses the end of a month.
  const util::SystemTime now = util::now();
  const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  const int year = static_cast<int>(day.year());
  const unsigned month = static_cast<unsigned>(day.month());
  const std::string updated_at = util::format_rfc3339_utc_offset(now);

  // The write lock from the start: the session and the counter are read
  // under it, so a concurrent assignment (or any other writer) waits for
  // this one to finish instead of being refused, and then reads what it
  // wrote (a number taken meanwhile is then a drift, refused as such).
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(sql_failure(tx.error()));

  auto session = conn.query_optional(
      "SELECT invoice_number, currency, billed_amount, billed_amount_minor FROM session WHERE id = ?1", {session_id},
      [](const db::Row& r) -> db::SqlResult<SessionBilling> {
        SessionBilling b;
        auto number = r.opt_text("invoice_number");
        if (!number) return std::unexpected(number.error());
        auto currency = r.text("currency");
        if (!currency) return std::unexpected(currency.error());
        auto billed = r.opt_real("billed_amount");
        if (!billed) return std::unexpected(billed.error());
        auto billed_minor = r.opt_int64("billed_amount_minor");
        if (!billed_minor) return std::unexpected(billed_minor.error());
        return SessionBilling{std::move(*number), std::move(*currency), *billed, *billed_minor};
      });
  if (!session) return std::unexpected(sql_failure(session.error()));

  std::string number;
  // A numbered session keeps its number: nothing is allocated and `rendered` is not compared. A
  // missing session takes the other branch and is reported by the update below.
  if (*session && !is_blank((*session)->invoice_number)) {
    number = *(*session)->invoice_number;
  } else {
    auto allocated = allocate_invoice_number(conn, prefix, year, month);
    if (!allocated) return std::unexpected(std::move(allocated.error()));
    // If the document shows "2026-0012" but another session has taken it since, the counter now
    // gives "2026-0013" and the recording is refused. A document printed in March and recorded in
    // April under a monthly format is refused the same way. Returning without a commit also undoes
    // the counter's advance.
    if (*allocated != rendered) {
      return std::unexpected(CommandError::validation(
          "invoice_number", "sequence drift: rendered " + std::string(rendered) + " but allocated " + *allocated));
    }
    number = std::move(*allocated);
  }

  // The minor-unit amount (the one sums count) follows the major amount the
  // session keeps: its own when it has one, else the amount invoiced now.
  std::optional<std::int64_t> billed_minor;
  if (*session && (*session)->billed_amount) {
    billed_minor = (*session)->billed_amount_minor;
    // A session with a major amount but no minor one gets it derived from its own amount, not from
    // the amount passed in.
    if (!billed_minor) billed_minor = minor_units(*(*session)->billed_amount, (*session)->currency);
  } else {
    // The currency for a missing session only lets the code reach the update, which then reports
    // that the session does not exist.
    billed_minor = minor_units(billed_amount, *session ? (*session)->currency : "EUR");
  }

  // The file goes into place only once the number is the session's, while
  // the write lock is held: a concurrent assignment of the same number waits
  // here and is then refused as a drift, so it never sees this file.
  auto placed = place_file();
  if (!placed) return std::unexpected(std::move(placed.error()));
  const std::string& invoice_file_path = *placed;

  // Values bind by position, so the minor amount, last in the list, is ?6 although it appears
  // earlier in the statement. COALESCE keeps an existing major amount, matching the choice made
  // above for the minor one; changing one without the other would let them diverge.
  auto changed = conn.execute(
      "UPDATE session SET invoice_number = ?1, billing_status = 'invoiced', billed_amount = COALESCE(billed_amount, "
      "?2), billed_amount_minor = ?6, invoice_file_path = ?3, updated_at = ?4 WHERE id = ?5",
      {number, billed_amount, invoice_file_path, updated_at, session_id, billed_minor});
  if (!changed) return std::unexpected(sql_failure(changed.error()));
  // No row changed means there is no such session; returning before the commit also gives back the
  // number allocated for it.
  if (*changed == 0) return std::unexpected(CommandError::not_found("session", session_id));
  if (auto committed = tx->commit(); !committed) return std::unexpected(sql_failure(committed.error()));
  return number;
}

CommandResult<std::string> record_saved_invoice(db::Connection& conn, std::int64_t session_id,
                                                std::string_view rendered, std::string_view prefix,
                                                std::string_view invoice_file_path) {
  // The amount is read under the write lock the assignment keeps (its own
  // transaction becomes a savepoint of this one), so nothing changes it in
  // between and no read precedes the lock.
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(sql_failure(tx.error()));
  // The first amount present wins: with no billed amount, a session tariff amount of 60 is used
  // before the linked tariff's. The left join keeps the session's row when it has no tariff, so
  // 0.0 can apply.
  auto amount = conn.query_value<double>(
      "SELECT COALESCE(s.billed_amount, s.tariff_amount, t.amount, 0.0) FROM session s LEFT JOIN tariff t ON t.id = "
      "s.tariff_id WHERE s.id = ?1",
      {session_id});
  if (!amount) return std::unexpected(sql_failure(amount.error()));
  auto number = assign_invoice_number(conn, session_id, rendered, prefix, invoice_file_path, *amount);
  if (!number) return number;
  // The assignment's own commit only closes its savepoint; number, counter and session become
  // permanent here.
  if (auto committed = tx->commit(); !committed) return std::unexpected(sql_failure(committed.error()));
  return number;
}

// Rounding down to whole days gives the UTC date, so near midnight the numbering month can differ
// from the local one.
NumberingDate current_numbering_date() {
  const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(util::now()));
  return {static_cast<int>(day.year()), static_cast<unsigned>(day.month())};
}

}  // namespace tolvarin::invoicing
