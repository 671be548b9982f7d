#include "commands/recipe.h"

#include "util/random.h"

namespace tolvarin::commands {

Call::Call(app::CommandContext& c, Course course, std::initializer_list<log::Field> fields)
    : context_(c), course_(course), request_id_(util::uuid_v4()), fields_(fields) {
  emit(log::Level::Info, " started", {});
}

void Call::succeeded(std::initializer_list<log::Field> fields) const { emit(course_.success, " succeeded", fields); }

void Call::failed(const CommandError& error) const {
  emit(log::Level::Error, " failed", {{"error", log::display(error.display())}});
}

void Call::emit(log::Level level, std::string_view suffix, std::initializer_list<log::Field> extra) const {
  if (!course_.logged || !log::enabled(level, course_.target)) return;
  std::vector<log::Field> fields;
  fields.reserve(1 + fields_.size() + extra.size());
  fields.push_back({"request_id", request_id_});
  fields.insert(fields.end(), fields_.begin(), fields_.end());
  fields.insert(fields.end(), extra.begin(), extra.end());
  log::emit(level, course_.target, std::string(context_.command) + std::string(suffix), fields);
}

}  // namespace tolvarin::commands
