/*
 * Keeps the process-wide clock in one slot, first filled with the system clock, so now() follows
 * the latest set_clock.
 */
#include "util/clock.h"

#include "util/shared_slot.h"

namespace tolvarin::util {
namespace {
std::shared_ptr<const Clock> system_clock_instance() {
  static const auto c = std::make_shared<SystemClock>();
  return c;
}
SharedSlot<const Clock>& slot() {
  static SharedSlot<const Clock> s{system_clock_instance()};
  return s;
}
}  // namespace

SystemTime now() { return slot().load()->now(); }

std::shared_ptr<const Clock> current_clock() { return slot().load(); }

std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> clock) {
  // Null is replaced before the exchange because now() dereferences the slot unchecked.
  if (!clock) clock = system_clock_instance();
  return slot().exchange(std::move(clock));
}

}  // namespace tolvarin::util
