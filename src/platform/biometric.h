#pragma once
// The platform key store behind biometric unlock: storing the master key
// behind the system's biometric check, releasing it after a successful check,
// and removing it. The marker file beside the database would be its
// enrolment record.
//
// This platform has no such store (Linux offers no system-wide biometric
// check an application can bind a key to), so storing and releasing are
// refused and removing has nothing to remove. A store for another platform
// plugs in behind these three functions.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/secret.h"

namespace tolvarin::platform {

inline constexpr std::string_view kBiometricUnsupported = "biometric unlock not supported on this platform";

// Would keep `master_key` behind the biometric check. Here: wipes the key and
// fails with kBiometricUnsupported.
[[nodiscard]] std::expected<void, std::string> store_biometric_key(const std::filesystem::path& db_path,
                                                                  util::Key32 master_key);

// Would forget the stored key. Here: nothing to do, success.
[[nodiscard]] std::expected<void, std::string> remove_biometric_key(const std::filesystem::path& db_path);

// Would release the stored key after the biometric check. Here: fails with
// kBiometricUnsupported.
[[nodiscard]] std::expected<util::Key32, std::string> release_biometric_key(const std::filesystem::path& db_path);

}  // namespace tolvarin::platform
