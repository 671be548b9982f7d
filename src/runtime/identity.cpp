/*
 * Appends the application identifier to the platform's roaming folder, as a path.
 */
#include "runtime/identity.h"

#include <string>

#include "platform/paths.h"

namespace tolvarin::app {

std::filesystem::path app_data_dir() { return platform::roaming_app_data_dir() / std::string(kAppIdentifier); }

}  // namespace tolvarin::app
