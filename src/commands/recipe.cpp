/*
 * Writes the events of one command call. The constructor draws a request id and logs the start;
 * succeeded and failed later log the outcome with the same id, all through emit.
 */
#include "commands/recipe.h"

#include "util/random.h"

namespace tolvarin::commands {

Call::Call(app::CommandContext& c, Course course, std::initializer_list<log::Field> ids,
           std::initializer_list<log::Field> started_extra)
    : context_(c), course_(course), request_id_(util::uuid_v4()), ids_(ids), started_extra_(started_extra) {
  emit(log::Level::Info, " started", {}, true);
}

void Call::succeeded(const Fields& fields) const { emit(course_.success, " succeeded", fields, false); }

void Call::failed(const CommandError& error) const {
  // A join failure is logged with its own cause in place of " failed", never both.
  if (join_failed_ && course_.join_error_event) {
    emit(log::Level::Error, " join error", {{"error", log::display(join_cause_)}}, false);
    return;
  }
  // With quiet refusals, an error from before the work began leaves no outcome event.
  if (course_.quiet_refusals && !began_) return;
  emit(log::Level::Error, " failed", {{"error", log::display(log::outside(error.display()))}}, false);
}

void Call::emit(log::Level level, std::string_view suffix, const Fields& extra, bool with_started_extra) const {
  // Tested first, so a disabled event costs no field building.
  if (!course_.logged || !log::enabled(level, course_.target)) return;
  Fields fields;
  // The 1 is the request id; the started extras are counted even when they are left out.
  fields.reserve(1 + ids_.size() + started_extra_.size() + extra.size());
  // A request id is a bare UUID: written plainly.
  fields.push_back({"request_id", log::display(request_id_)});
  fields.insert(fields.end(), ids_.begin(), ids_.end());
  if (with_started_extra) fields.insert(fields.end(), started_extra_.begin(), started_extra_.end());
  fields.insert(fields.end(), extra.begin(), extra.end());
  log::emit(level, course_.target, std::string(context_.command) + std::string(suffix), fields);
}

}  // namespace tolvarin::commands
