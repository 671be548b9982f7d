#include "database/command_errors.h"
#include "services/tariffs/tariff.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace tolvarin::tariffs {
namespace {

constexpr std::array<std::string_view, 8> kCreateMembers = {
    "label", "invoice_label", "amount", "amount_minor", "currency", "is_active", "is_cancellation", "is_default"};
constexpr std::array<std::string_view, 9> kUpdateMembers = {
    "id",       "label",     "invoice_label",   "amount",    "amount_minor",
    "currency", "is_active", "is_cancellation", "is_default"};

void read_fields(json::RecordReader& r, TariffFields& f) {
  r.required("label", f.label);
  r.optional("invoice_label", f.invoice_label);
  r.required("amount", f.amount);
  r.required("amount_minor", f.amount_minor);
  r.required("currency", f.currency);
  r.required("is_active", f.is_active);
  r.required("is_cancellation", f.is_cancellation);
  r.required("is_default", f.is_default);
}

// Reads columns by name until the first one that fails.
struct ColumnReader {
  const db::Row& row;
  std::optional<db::SqlError> error = std::nullopt;

  template <class T>
  void read(std::string_view name, T& out) {
    if (error) return;
    auto v = row.get<T>(name);
    if (v) {
      out = std::move(*v);
    } else {
      error = std::move(v.error());
    }
  }
};

}  // namespace

json::Json TariffRow::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["legacy_id"] = legacy_id;
  j["label"] = label;
  j["invoice_label"] = json::encode(invoice_label);
  j["amount"] = json::encode(amount);
  j["amount_minor"] = amount_minor;
  j["currency"] = currency;
  j["is_active"] = is_active;
  j["is_cancellation"] = is_cancellation;
  j["is_default"] = is_default;
  j["is_used"] = is_used;
  j["created_at"] = created_at;
  return j;
}

json::Json TariffPriceHistoryEntry::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["tariff_id"] = tariff_id;
  j["amount"] = json::encode(amount);
  j["changed_at"] = changed_at;
  return j;
}

std::expected<CreateTariffInput, std::string> CreateTariffInput::from_json(const json::Json& j) {
  json::RecordReader r(j, "CreateTariffInput", kCreateMembers);
  CreateTariffInput input;
  read_fields(r, input);
  return r.finish(std::move(input));
}

std::expected<UpdateTariffInput, std::string> UpdateTariffInput::from_json(const json::Json& j) {
  json::RecordReader r(j, "UpdateTariffInput", kUpdateMembers);
  UpdateTariffInput input;
  r.required("id", input.id);
  read_fields(r, input);
  return r.finish(std::move(input));
}

// ---------------------------------------------------------------- rules

CommandResult<OptionalText> validate_invoice_label(const OptionalText& invoice_label) {
  OptionalText trimmed = validation::normalize_optional_text(invoice_label);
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
  if (!std::isfinite(amount)) return std::unexpected(CommandError::validation("amount", "amount must be finite"));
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
  auto used = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM session WHERE tariff_id = ?1)", {tariff_id});
  if (!used) return std::unexpected(db::command_error(used.error()));
  return *used;
}

db::SqlResult<TariffRow> read_tariff_row(const db::Row& row) {
  ColumnReader r{row, std::nullopt};
  TariffRow t;
  r.read("id", t.id);
  r.read("legacy_id", t.legacy_id);
  r.read("label", t.label);
  r.read("invoice_label", t.invoice_label);
  r.read("amount", t.amount);
  r.read("amount_minor", t.amount_minor);
  r.read("currency", t.currency);
  r.read("is_active", t.is_active);
  r.read("is_cancellation", t.is_cancellation);
  r.read("is_default", t.is_default);
  r.read("is_used", t.is_used);
  r.read("created_at", t.created_at);
  if (r.error) return std::unexpected(std::move(*r.error));
  return t;
}

db::SqlResult<TariffRow> get_tariff_row(db::Connection& conn, std::int64_t id) {
  static const std::string sql = "SELECT " + std::string(kTariffRowColumns) + " FROM tariff WHERE id = ?1";
  return conn.query_row(sql, {id}, read_tariff_row);
}

CommandError tariff_not_found(std::int64_t id) { return CommandError::not_found("tariff", id); }

}  // namespace tolvarin::tariffs
