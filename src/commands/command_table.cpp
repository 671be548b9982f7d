/*
 * Keeps command entries in one vector sorted by name, so registration and lookup can use the same
 * binary search. Registration checks the name against the table's naming rule and ends the program
 * on a bad or repeated one, while lookup answers null for an unknown name.
 */
#include "commands/command_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands/permissions.h"

namespace tolvarin::app {
namespace {

bool is_core_name(std::string_view name) {
  // The length test must come first, since front() and back() are undefined on an empty name.
  if (name.size() < 11 || name.size() > 36) return false;
  if (name.front() == '_' || name.back() == '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool is_facility_name(std::string_view name) {
  if (!is_facility_command(name)) return false;
  std::string_view rest = name.substr(kFacilityPrefix.size());
  std::size_t bar = rest.find('|');
  // Both sides of the bar must be non-empty: a rest of "a|b" passes (bar is 1, and 2 < 3), while
  // "a|" fails (2 < 2).
  return bar != std::string_view::npos && bar > 0 && bar + 1 < rest.size();
}

[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "command table: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

void CommandTable::add(std::string name, CommandMode mode, CommandHandler handler, SignatureWriter signature) {
  bool valid = names_ == Names::Core ? is_core_name(name) : is_facility_name(name);
  if (!valid) misuse("name breaks the naming rule", name);
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const CommandEntry& e, const std::string& n) { return e.name < n; });
  if (at != entries_.end() && at->name == name) misuse("name registered twice", name);
  entries_.insert(at, CommandEntry{std::move(name), mode, std::move(handler), std::move(signature)});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (at == entries_.end() || at->name != name) return nullptr;
  // The pointer leads into the vector, so a later add() can leave it dangling.
  return &*at;
}

}  // namespace tolvarin::app
