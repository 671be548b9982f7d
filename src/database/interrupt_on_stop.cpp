#include "database/interrupt_on_stop.h"

#include <utility>

namespace tolvarin::db {

InterruptOnStop::InterruptOnStop(Connection& conn, std::stop_token stop) : conn_(conn), stop_(std::move(stop)) {
  callback_.emplace(stop_, Interrupt{&conn_});
}

InterruptOnStop::~InterruptOnStop() {
  // Waits for an interrupt being delivered; none comes after this.
  callback_.reset();
  // The library clears the interrupt when a statement starts with none under
  // way: one statement leaves the connection as it was before the stop.
  if (stop_.stop_requested()) (void)conn_.exec("SELECT 1");
}

}  // namespace tolvarin::db
