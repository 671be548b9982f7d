#include "services/sessions/payment_methods.h"

#include "services/tariffs/payment_methods.h"

namespace tolvarin::sessions {

// One reading and one comparison for the whole program: the list the session
// rules check is exactly the one the settings screen stores.
CommandResult<std::vector<std::string>> read_payment_methods(db::Connection& conn) {
  return tariffs::read_payment_methods(conn);
}

bool contains_payment_method(const std::vector<std::string>& methods, std::string_view candidate) {
  return tariffs::contains_payment_method(methods, candidate);
}

}  // namespace tolvarin::sessions
