#pragma once
// A tariff: a named price for one session, in one currency, ordinary or for
// cancellations, with at most one default per category. This header holds
// the records exchanged with the interface and the rules every tariff writer
// and reader shares; the writes and lists are in tariff_register.h.
//
// Stored invariants: `label`, `amount`, `amount_minor`, `currency`,
// `is_active` and `created_at` are never NULL, and `amount` is always
// `amount_minor` divided by the currency's factor. The input's own `amount`
// and `amount_minor` are never stored as given: the minor amount is derived
// from the amount and the currency, and the major amount from that.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "services/validation/validators.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::tariffs {

using OptionalText = std::optional<std::string>;

// The seeded cancellation tariff is known by this key alone (never by its id
// or label): it is listed first, cannot be deleted, and always keeps amount 0,
// active and cancellation.
inline constexpr std::string_view kDefaultCancellationLegacyId = "default-cancellation-tariff";

// Longest invoice label, in characters.
inline constexpr std::size_t kInvoiceLabelMaxChars = 60;

// One tariff as the interface sees it; the JSON members are in this order.
struct TariffRow {
  std::int64_t id = 0;
  std::string legacy_id;
  std::string label;
  OptionalText invoice_label;
  double amount = 0;
  std::int64_t amount_minor = 0;
  std::string currency;
  bool is_active = false;
  bool is_cancellation = false;
  bool is_default = false;
  bool is_used = false;  // some session, in any state, holds this tariff
  std::string created_at;

  bool operator==(const TariffRow&) const = default;
  static constexpr auto describe() {
    using T = TariffRow;
    return json::record<T>("TariffRow", json::member("id", &T::id), json::member("legacy_id", &T::legacy_id),
                           json::member("label", &T::label), json::member("invoice_label", &T::invoice_label),
                           json::member("amount", &T::amount), json::member("amount_minor", &T::amount_minor),
                           json::member("currency", &T::currency), json::member("is_active", &T::is_active),
                           json::member("is_cancellation", &T::is_cancellation),
                           json::member("is_default", &T::is_default), json::member("is_used", &T::is_used),
                           json::member("created_at", &T::created_at));
  }
  [[nodiscard]] json::Json to_json() const { return json::encode_described(*this); }
};

// One recorded amount of a tariff (the history row's minor amount and the
// currency are not part of it).
struct TariffPriceHistoryEntry {
  std::int64_t id = 0;
  std::int64_t tariff_id = 0;
  double amount = 0;
  std::string changed_at;

  bool operator==(const TariffPriceHistoryEntry&) const = default;
  static constexpr auto describe() {
    using E = TariffPriceHistoryEntry;
    return json::record<E>("TariffPriceHistoryEntry", json::member("id", &E::id),
                           json::member("tariff_id", &E::tariff_id), json::member("amount", &E::amount),
                           json::member("changed_at", &E::changed_at));
  }
  [[nodiscard]] json::Json to_json() const { return json::encode_described(*this); }
};

// The eight members the tariff form sends. Decoding is strict: a required
// member missing or of the wrong JSON kind (0/1 for a boolean, 1250.0 for an
// integer) refuses the whole input; unknown members are ignored.
struct TariffFields {
  std::string label;
  OptionalText invoice_label;  // absent and null both mean none
  double amount = 0;
  std::int64_t amount_minor = 0;  // decoded, never used
  std::string currency;
  bool is_active = false;
  bool is_cancellation = false;
  bool is_default = false;
};

// The form's members as a record named `name`, after `leading` ones.
template <class R, class... Leading>
constexpr auto tariff_form(std::string_view name, Leading... leading) {
  using F = TariffFields;
  return json::record<R>(name, leading..., json::member("label", &F::label),
                         json::member("invoice_label", &F::invoice_label), json::member("amount", &F::amount),
                         json::member("amount_minor", &F::amount_minor), json::member("currency", &F::currency),
                         json::member("is_active", &F::is_active), json::member("is_cancellation", &F::is_cancellation),
                         json::member("is_default", &F::is_default));
}

struct CreateTariffInput : TariffFields {
  static constexpr auto describe() { return tariff_form<CreateTariffInput>("CreateTariffInput"); }
  [[nodiscard]] static std::expected<CreateTariffInput, std::string> from_json(const json::Json& j) {
    return json::decode_described<CreateTariffInput>(j);
  }
};

// `id` followed by the members of CreateTariffInput.
struct UpdateTariffInput : TariffFields {
  std::int64_t id = 0;
  static constexpr auto describe() {
    return tariff_form<UpdateTariffInput>("UpdateTariffInput", json::member("id", &UpdateTariffInput::id));
  }
  [[nodiscard]] static std::expected<UpdateTariffInput, std::string> from_json(const json::Json& j) {
    return json::decode_described<UpdateTariffInput>(j);
  }
};

// ---------------------------------------------------------------- rules
// All three run before any SQL, so a refused input leaves the database as it
// was.

// Absent, null or blank -> none; otherwise trimmed, at most 60 characters:
// "invoice_label must be at most 60 characters" (no brackets, no log).
[[nodiscard]] CommandResult<OptionalText> validate_invoice_label(const OptionalText& invoice_label);

// A checked amount: minor units in a known currency.
struct TariffAmount {
  std::int64_t amount_minor = 0;
  validation::Currency currency = validation::Currency::Eur;
  // The major amount stored beside it: amount_minor divided by the factor.
  [[nodiscard]] double major() const { return validation::to_major_units(amount_minor, currency); }
  [[nodiscard]] std::string_view code() const { return validation::currency_code(currency); }
  bool operator==(const TariffAmount&) const = default;
};

// In this order: the currency must be exactly "EUR", "CHF" or "MGA"
// ("[currency] unknown currency code"); the amount must be finite
// ("[amount] amount must be finite"), both through CommandError::validation;
// its minor amount (halves away from zero) must lie in 0..max for the
// currency, else "valeur invalide pour amount : doit être entre 0 et 1000
// EUR, reçu 150000" (no brackets, no log).
[[nodiscard]] CommandResult<TariffAmount> validate_tariff_amount(double amount, std::string_view currency);

// What a write stores: the label rule, the invoice label rule and the amount
// rule applied in this order (the first refusal is the answer), and the three
// flags as given.
struct NormalizedTariff {
  std::string label;
  OptionalText invoice_label;
  TariffAmount amount;
  bool is_active = false;
  bool is_cancellation = false;
  bool is_default = false;
  bool operator==(const NormalizedTariff&) const = default;
};
[[nodiscard]] CommandResult<NormalizedTariff> normalize_tariff_input(const TariffFields& input);

// ---------------------------------------------------------------- reads

// Whether a session of any status, payment or billing state holds the tariff.
[[nodiscard]] CommandResult<bool> tariff_is_used(db::Connection& conn, std::int64_t tariff_id);

// The columns every tariff read selects, under the names read_tariff_row
// reads, with `is_used` computed by the statement.
inline constexpr std::string_view kTariffRowColumns =
    "id, legacy_id, label, invoice_label, amount, amount_minor, currency, is_active, is_cancellation, "
    "is_default, created_at, EXISTS(SELECT 1 FROM session WHERE tariff_id = tariff.id) AS is_used";

// One row read strictly by column name: integers for the id, the minor amount
// and the four flags (0 false, anything else true); texts for the legacy id,
// label, currency and creation time; an integer or real amount; only the
// invoice label may be NULL. Anything else is the library's type error.
[[nodiscard]] db::SqlResult<TariffRow> read_tariff_row(const db::Row& row);

// The tariff `id`; no row is the library's no-row error (NotFound "Resource
// not found" once turned into a CommandError).
[[nodiscard]] db::SqlResult<TariffRow> get_tariff_row(db::Connection& conn, std::int64_t id);

// NotFound "tariff not found: <id>" (logs "resource not found").
[[nodiscard]] CommandError tariff_not_found(std::int64_t id);

}  // namespace tolvarin::tariffs
