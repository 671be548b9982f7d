#pragma once
// The open database as commands see it: its path, the shared pool of keyed
// connections and a copy of the master key that wipes itself. Every command
// works on its own copy, so AppState's slot lock is held only while copying.
#include <filesystem>
#include <memory>

#include "util/secret.h"

namespace tolvarin::db {

class ConnectionPool;

struct DatabaseHandle {
  std::filesystem::path path;
  std::shared_ptr<ConnectionPool> pool;
  util::Key32 master_key;
};

}  // namespace tolvarin::db
