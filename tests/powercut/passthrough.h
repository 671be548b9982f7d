#pragma once
// Files the power-cut record leaves out: they see to their own durability
// (SQLite's database, log and index flush themselves) or hold nothing that
// matters (the program's log), and are kept as they are.
#include <string_view>

namespace tolvarin::powercut {

inline bool passthrough(std::string_view name) {
  for (std::string_view suffix : {".db3", ".db3-wal", ".db3-shm", ".db3-journal"}) {
    if (name.ends_with(suffix)) return true;
  }
  return name.starts_with("app.log");
}

}  // namespace tolvarin::powercut
