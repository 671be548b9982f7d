#pragma once
// Invoice numbering: one continuous series per numbering period, as French
// invoicing rules require.
//
// Settings in app_settings: `invoice_number_format` (YEAR_SEQ when absent),
// `invoice_number_template` (the CUSTOM template), `invoice_seq_padding` (4)
// and `invoice_sequences`, a JSON object from period key to the next sequence
// to issue in that period. The numbering date is always the current UTC date.
//
// A session is numbered once, when its final invoice is recorded: the number
// is allocated (its period's counter advanced) in the same transaction that
// writes it into the session, and the recording is refused when the number
// allocated differs from the one printed on the document, or when it equals a
// number some session already holds. Before that, documents print the
// session's own number or a peek at the next one.
//
// Every function on a connection returns CommandError values; none takes a
// lock of the application: the database transaction is the only guard.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::invoicing {

enum class InvoiceNumberFormat : std::uint8_t { YearSeq, YearMonthSeq, Seq, Custom };
inline constexpr std::array<std::string_view, 4> kInvoiceNumberFormatNames{"YEAR_SEQ", "YEARMONTH_SEQ", "SEQ",
                                                                           "CUSTOM"};
inline std::span<const std::string_view> choice_names(InvoiceNumberFormat) { return kInvoiceNumberFormatNames; }

// The highest sequence a period issues.
inline constexpr std::uint32_t kMaxInvoiceSequence = 9999999;

// The answer of the numbering commands and the argument of
// set_invoice_numbering (whose `current_period` is required but unused).
struct InvoiceNumberingSettings {
  std::string format;
  std::optional<std::string> custom_template;
  std::uint32_t padding = 4;
  std::string current_period;
  std::uint32_t current_next_number = 1;

  bool operator==(const InvoiceNumberingSettings&) const = default;
  static constexpr auto describe() {
    using S = InvoiceNumberingSettings;
    return json::record<S>("InvoiceNumberingSettings", json::member("format", &S::format),
                           json::member("custom_template", &S::custom_template), json::member("padding", &S::padding),
                           json::member("current_period", &S::current_period),
                           json::member("current_next_number", &S::current_next_number));
  }
};

// A number held by two sessions or more (trimmed), and by how many.
struct InvoiceNumberDuplicate {
  std::string invoice_number;
  std::uint32_t count = 0;

  bool operator==(const InvoiceNumberDuplicate&) const = default;
  static constexpr auto describe() {
    return json::record<InvoiceNumberDuplicate>("InvoiceNumberDuplicate",
                                                json::member("invoice_number", &InvoiceNumberDuplicate::invoice_number),
                                                json::member("count", &InvoiceNumberDuplicate::count));
  }
};

// The numbering settings as stored.
struct NumberingScheme {
  InvoiceNumberFormat format = InvoiceNumberFormat::YearSeq;
  std::optional<std::string> custom_template;
  std::uint32_t padding = 4;
};

// ---------------------------------------------------------------- pure rules

// Exactly one of the four names; else "unknown invoice number format: <text>".
[[nodiscard]] std::expected<InvoiceNumberFormat, std::string> parse_invoice_number_format(std::string_view text);

// "2026" (YEAR_SEQ), "2026-03" (YEARMONTH_SEQ), "all" (SEQ); CUSTOM: the
// year-month key when the template holds "{month}", else the year key when it
// holds "{year}", else "all".
[[nodiscard]] std::string invoice_period_key(InvoiceNumberFormat format,
                                             const std::optional<std::string>& custom_template, int year,
                                             unsigned month);

// The number: prefix (trimmed) and "-" when there is one, then year, year and
// month, or nothing, "-" and the sequence zero-filled to `padding`; CUSTOM:
// the template with {prefix}, {year}, {month} and {seq} replaced in turn.
[[nodiscard]] std::string format_invoice_number(InvoiceNumberFormat format,
                                                const std::optional<std::string>& custom_template,
                                                std::string_view prefix, int year, unsigned month,
                                                std::uint32_t sequence, std::uint32_t padding);

// The sequence of `number` when the given scheme, prefix and date would have
// rendered it (any zero-fill width); nullopt otherwise.
[[nodiscard]] std::optional<std::uint32_t> sequence_of_invoice_number(InvoiceNumberFormat format,
                                                                      const std::optional<std::string>& custom_template,
                                                                      std::string_view prefix, int year, unsigned month,
                                                                      std::string_view number);

// Empty, over 40 characters, without {seq}, other characters than ASCII
// letters, digits and ( ) - / _ { }, or unknown variables: the message.
[[nodiscard]] std::expected<void, std::string> validate_custom_template(std::string_view custom_template);

// Trimmed numbers held twice or more, in byte order.
[[nodiscard]] std::vector<InvoiceNumberDuplicate> find_duplicate_invoice_numbers(
    const std::vector<std::string>& numbers);

// ---------------------------------------------------------------- on a connection

// The counter object (absent: {}; not an object: {}); stored text that is
// not JSON: Internal "read_sequences: <cause>".
[[nodiscard]] CommandResult<json::Json> read_sequences(db::Connection& conn);

// Format, template and padding; an unknown stored format is Internal
// "load_format_template_padding: unknown invoice number format: <text>". A
// padding that is no whole number reads as 4; one above 10 as 10.
[[nodiscard]] CommandResult<NumberingScheme> load_format_template_padding(db::Connection& conn);

// Every issued number (not NULL, not blank), as stored.
[[nodiscard]] CommandResult<std::vector<std::string>> list_issued_invoice_numbers(db::Connection& conn);

// The settings screen's read: the scheme, the period of the UTC date and its
// next sequence.
[[nodiscard]] CommandResult<InvoiceNumberingSettings> read_invoice_numbering(db::Connection& conn, int year,
                                                                             unsigned month);

// Stores the scheme and sets the current period's counter to `next_number`,
// refused ([current_next_number]) when a recognisable issued number of the
// new shape has a sequence at or above it. Runs inside the caller's
// transaction, which must hold the write lock from its start.
[[nodiscard]] CommandResult<InvoiceNumberingSettings> save_invoice_numbering(
    db::Connection& conn, std::string_view prefix, InvoiceNumberFormat format,
    const std::optional<std::string>& custom_template, std::uint32_t padding, std::uint32_t next_number, int year,
    unsigned month);

// The number the period would issue next; writes nothing.
[[nodiscard]] CommandResult<std::string> peek_invoice_number(db::Connection& conn, std::string_view prefix, int year,
                                                             unsigned month);

// Issues the period's next number and advances its counter; inside the
// caller's transaction. Refuses ([invoice_number]) a number some session
// already holds, and a sequence above kMaxInvoiceSequence (Internal).
[[nodiscard]] CommandResult<std::string> allocate_invoice_number(db::Connection& conn, std::string_view prefix,
                                                                 int year, unsigned month);

// The session's stored number when it has one (not blank), else the peek for
// the current UTC month.
[[nodiscard]] CommandResult<std::string> invoice_number_to_print(db::Connection& conn,
                                                                 const std::optional<std::string>& stored,
                                                                 std::string_view prefix);

// In one transaction of its own that takes the write lock at its start (a
// savepoint when the connection is already in one): keeps
// the session's number, or allocates one and refuses it when it differs from
// `rendered` ([invoice_number] sequence drift: rendered … but allocated …);
// then marks the session invoiced with the file path, the billed amount
// (kept when the session has one; its minor-unit amount kept in step) and
// the time. A refusal or failure changes nothing and consumes no number.
[[nodiscard]] CommandResult<std::string> assign_invoice_number(db::Connection& conn, std::int64_t session_id,
                                                               std::string_view rendered, std::string_view prefix,
                                                               std::string_view invoice_file_path,
                                                               double billed_amount);

// assign_invoice_number whose file is put in place inside the transaction,
// once the number is known to be the session's: `place_file` moves it and
// answers the text to record; its refusal rolls everything back. A failure
// after it (the commit) leaves the placed file to the caller.
[[nodiscard]] CommandResult<std::string> assign_invoice_number_placing(
    db::Connection& conn, std::int64_t session_id, std::string_view rendered, std::string_view prefix,
    const std::function<CommandResult<std::string>()>& place_file, double billed_amount);

// assign_invoice_number with the session's billed amount, else its tariff
// amount, else its tariff's amount, else 0.
[[nodiscard]] CommandResult<std::string> record_saved_invoice(db::Connection& conn, std::int64_t session_id,
                                                              std::string_view rendered, std::string_view prefix,
                                                              std::string_view invoice_file_path);

// Year and month of the current UTC date (the injectable clock).
struct NumberingDate {
  int year = 1970;
  unsigned month = 1;
};
[[nodiscard]] NumberingDate current_numbering_date();

}  // namespace tolvarin::invoicing
