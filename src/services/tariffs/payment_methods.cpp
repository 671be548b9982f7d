/*
 * Keeps a list of labels in one settings row as JSON text. On the way in,
 * normalize_payment_methods cleans the labels, payment_methods_json turns them into text and
 * store_payment_methods writes that text as it stands. On the way out, read_payment_methods parses
 * the row without cleaning it again. The stored text must therefore already be an array of
 * strings, or the next read fails.
 */
#include "database/command_errors.h"
#include "services/tariffs/payment_methods.h"

#include <unordered_set>

#include "services/validation/validators.h"
#include "util/json.h"

namespace tolvarin::tariffs {
namespace {

// The form in which two labels are compared.
std::string comparison_key(std::string_view label) { return validation::to_lower(validation::trim(label)); }

}  // namespace

CommandResult<std::vector<std::string>> read_payment_methods(db::Connection& conn) {
  auto stored = conn.query_optional("SELECT value FROM app_settings WHERE key = ?1", {kPaymentMethodsKey},
                                    [](const db::Row& r) { return r.get<std::string>(0); });
  if (!stored) return std::unexpected(db::command_error(stored.error()));
  // Two layers are tested: the outer one for a failed query, this one for a missing row. A stored
  // "[]" is a row, so it goes on to the parser and gives an empty list instead of the defaults.
  if (!*stored) return std::vector<std::string>(kDefaultPaymentMethods.begin(), kDefaultPaymentMethods.end());
  auto parsed = json::parse(**stored);
  // A parse error is put into the type that decoding returns, so the single test below answers
  // both malformed JSON and JSON of the wrong shape.
  auto labels = parsed ? json::decode<std::vector<std::string>>(*parsed)
                       : std::expected<std::vector<std::string>, std::string>(std::unexpected(parsed.error()));
  if (!labels) {
    return std::unexpected(
        CommandError(CommandError::Kind::Internal, "read_payment_methods: " + labels.error()));
  }
  return std::move(*labels);
}

std::expected<std::vector<std::string>, PaymentMethodsRefusal> normalize_payment_methods(
    std::span<const std::string> labels) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& label : labels) {
    const std::string_view trimmed = validation::trim(label);
    if (trimmed.empty()) continue;
    if (validation::char_count(trimmed) > kPaymentMethodMaxChars) {
      return std::unexpected(PaymentMethodsRefusal::LabelTooLong);
    }
    // The lower-cased form serves only as the key, while the list receives the trimmed spelling: "
    // Virement" then "VIREMENT" leaves just "Virement".
    if (seen.insert(validation::to_lower(trimmed)).second) out.emplace_back(trimmed);
  }
  if (out.empty()) return std::unexpected(PaymentMethodsRefusal::NoLabelLeft);
  return out;
}

CommandError payment_methods_refusal_error(PaymentMethodsRefusal refusal) {
  return CommandError(CommandError::Kind::ValidationError,
                      refusal == PaymentMethodsRefusal::LabelTooLong
                          ? "payment_methods: a label exceeds 60 characters"
                          : "payment_methods: at least one method is required");
}

bool contains_payment_method(std::span<const std::string> methods, std::string_view value) {
  const std::string wanted = comparison_key(value);
  for (const std::string& label : methods) {
    // The stored label is folded too, because the read does not guarantee a normalized list.
    if (comparison_key(label) == wanted) return true;
  }
  return false;
}

std::string payment_methods_json(std::span<const std::string> methods) {
  return json::compact(json::encode(std::vector<std::string>(methods.begin(), methods.end())));
}

CommandResult<void> store_payment_methods(db::Connection& conn, std::string_view json_text) {
  auto r = conn.execute(
      "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {kPaymentMethodsKey, json_text});
  if (!r) return std::unexpected(db::command_error(r.error()));
  return {};
}

}  // namespace tolvarin::tariffs
