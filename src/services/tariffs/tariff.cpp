/*
 * Turns the tariff form's input into values ready to store and reads tariff rows back.
 * normalize_tariff_input chains the label, invoice label and amount rules and needs no connection,
 * so it can run before a transaction is opened. The row readers share one column list and one
 * record mapping, which keeps single reads and lists alike.
 */
#include "services/tariffs/tariff.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "database/command_errors.h"
#include "database/record_row.h"

namespace tolvarin::tariffs {

// ---------------------------------------------------------------- rules

CommandResult<OptionalText> validate_invoice_label(const OptionalText& invoice_label) {
  OptionalText trimmed = validation::normalize_optional_text(invoice_label);
  // The limit is applied after trimming, so surrounding blanks do not count towards it.
  if (trimmed && validation::char_count(*trimmed) > kInvoiceLabelMaxChars) {
    return std::unexpected(CommandError(CommandError::Kind::ValidationError,
                                        "invoice_label must be at most " + std::to_string(kInvoiceLabelMaxChars) +
                                            " characters"));
  }
  return trimmed;
}

CommandResult<TariffAmount> validate_tariff_amount(double amount, std::string_view currency) {
  const auto code = validation::parse_currency_code(currency);
  if (!code) return std::unexpected(CommandError::validation("currency", "unknown currency code"));
  // This has to come before the conversion: NaN and infinity have no integer minor amount.
  if (!std::isfinite(amount)) return std::unexpected(CommandError::validation("amount", "amount must be finite"));
  // The bound is checked on the rounded minor amount, the value that will be stored, and not on
  // the number typed: 12.5 EUR is checked as 1250.
  const std::int64_t minor = validation::to_minor_units(amount, *code);
  if (auto bound = validation::validate_amount_upper_bound("amount", minor, *code); !bound) {
    return std::unexpected(validation::from_input_rule_error(bound.error()));
  }
  return TariffAmount{minor, *code};
}

CommandResult<NormalizedTariff> normalize_tariff_input(const TariffFields& input) {
  auto label = validation::validate_required_name(input.label, "label");
  if (!label) return std::unexpected(std::move(label.error()));
  auto invoice_label = validate_invoice_label(input.invoice_label);
  if (!invoice_label) return std::unexpected(std::move(invoice_label.error()));
  auto amount = validate_tariff_amount(input.amount, input.currency);
  if (!amount) return std::unexpected(std::move(amount.error()));
  return NormalizedTariff{std::move(*label), std::move(*invoice_label), *amount,
                          input.is_active,   input.is_cancellation,     input.is_default};
}

// ---------------------------------------------------------------- reads

CommandResult<bool> tariff_is_used(db::Connection& conn, std::int64_t tariff_id) {
  // EXISTS yields one row even when nothing matches, so an unknown id gives false and not a no-row
  // error.
  auto used = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM session WHERE tariff_id = ?1)", {tariff_id});
  if (!used) return std::unexpected(db::command_error(used.error()));
  return *used;
}

db::SqlResult<TariffRow> read_tariff_row(const db::Row& row) { return db::read_record<TariffRow>(row); }

db::SqlResult<TariffRow> get_tariff_row(db::Connection& conn, std::int64_t id) {
  // Built once, on the first call. The is_used subquery in the column list refers to tariff.id, so
  // the table must keep the name tariff here, without an alias.
  static const std::string sql = "SELECT " + std::string(kTariffRowColumns) + " FROM tariff WHERE id = ?1";
  return conn.query_row(sql, {id}, read_tariff_row);
}

CommandError tariff_not_found(std::int64_t id) { return CommandError::not_found("tariff", id); }

}  // namespace tolvarin::tariffs
