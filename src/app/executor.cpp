#include "app/executor.h"

#include <system_error>
#include <thread>

namespace tolvarin::app {

bool spawn_detached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tolvarin::app
