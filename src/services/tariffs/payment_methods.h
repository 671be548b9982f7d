#pragma once
// The payment methods the practice accepts: a short list of labels kept in
// the settings table under "payment_methods" as one JSON array of strings, in
// the practitioner's order. Sessions name one of them; the sessions area
// checks a session's method with read_payment_methods and
// contains_payment_method on the connection of its own write.
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"

namespace tolvarin::tariffs {

inline constexpr std::string_view kPaymentMethodsKey = "payment_methods";
// The list when the key has no row (and the one the migrations seed).
inline constexpr std::array<std::string_view, 4> kDefaultPaymentMethods = {"Espèces", "Carte bancaire", "Chèque",
                                                                           "Virement"};
// Longest label, in characters.
inline constexpr std::size_t kPaymentMethodMaxChars = 60;

// The stored list exactly as stored (no trimming, no de-duplication; [] is an
// empty list), or the four defaults when the key has no row. A value that is
// not a JSON array of strings is Internal "read_payment_methods: <parser's
// message>" (no brackets, no log); a database failure is Database.
[[nodiscard]] CommandResult<std::vector<std::string>> read_payment_methods(db::Connection& conn);

enum class PaymentMethodsRefusal : std::uint8_t {
  LabelTooLong,  // "payment_methods: a label exceeds 60 characters"
  NoLabelLeft,   // "payment_methods: at least one method is required"
};

// Each label trimmed (Unicode White_Space); empty ones skipped; a label of
// more than 60 characters stops everything at once (before the duplicate
// test, so even a repeated long label is refused); a label equal to an
// earlier one after full Unicode lower-casing is skipped, so the first
// spelling wins and the order of first occurrences is kept. Nothing left is
// NoLabelLeft.
[[nodiscard]] std::expected<std::vector<std::string>, PaymentMethodsRefusal> normalize_payment_methods(
    std::span<const std::string> labels);

// ValidationError with the refusal's text, built without brackets or a log
// event.
[[nodiscard]] CommandError payment_methods_refusal_error(PaymentMethodsRefusal refusal);

// Whether `value`, trimmed and lower-cased, equals a label of `methods`
// treated the same way. An empty list contains nothing.
[[nodiscard]] bool contains_payment_method(std::span<const std::string> methods, std::string_view value);

// The list as stored: compact JSON, non-ASCII written as UTF-8 (the four
// defaults give exactly the seeded text).
[[nodiscard]] std::string payment_methods_json(std::span<const std::string> methods);

// Replaces the stored value with `json_text` in one upsert.
[[nodiscard]] CommandResult<void> store_payment_methods(db::Connection& conn, std::string_view json_text);

}  // namespace tolvarin::tariffs
