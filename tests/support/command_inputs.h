#pragma once
// Arguments of everyday commands, as the page sends them, for tests that
// drive the served program.
#include <nlohmann/json.hpp>

namespace tolvarin::test {

// The `input` of create_tariff for the practice's usual tariff: an individual
// session at 60 EUR, active and the default.
inline nlohmann::json usual_tariff_input() {
  return {{"label", "Séance individuelle"}, {"invoice_label", nullptr}, {"amount", 60},
          {"amount_minor", 6000},           {"currency", "EUR"},        {"is_active", true},
          {"is_cancellation", false},       {"is_default", true}};
}

}  // namespace tolvarin::test
