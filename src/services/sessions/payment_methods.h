#pragma once
// The practitioner's list of payment methods as the session rules read it.
// The list is kept in `app_settings` under "payment_methods" (a JSON array of
// labels); the tariffs area owns it (services/tariffs/payment_methods.h) and
// these two forward there.
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "util/command_error.h"

namespace tolvarin::sessions {

inline constexpr std::string_view kPaymentMethodsKey = "payment_methods";

// The stored labels in their order; without the row (or with a NULL value)
// the default list "Espèces", "Carte bancaire", "Chèque", "Virement". A value
// that is not a JSON array of strings is Internal "read_payment_methods: " and
// the reader's message (no log event).
[[nodiscard]] CommandResult<std::vector<std::string>> read_payment_methods(db::Connection& conn);

// Whether some label equals `candidate`, both trimmed and lower-cased with the
// full Unicode lower-case mapping.
[[nodiscard]] bool contains_payment_method(const std::vector<std::string>& methods, std::string_view candidate);

}  // namespace tolvarin::sessions
