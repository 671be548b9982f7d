#include "platform/biometric.h"

namespace tolvarin::platform {

std::expected<void, std::string> store_biometric_key(const std::filesystem::path&, util::Key32 master_key) {
  master_key.wipe();
  return std::unexpected(std::string(kBiometricUnsupported));
}

std::expected<void, std::string> remove_biometric_key(const std::filesystem::path&) { return {}; }

std::expected<util::Key32, std::string> release_biometric_key(const std::filesystem::path&) {
  return std::unexpected(std::string(kBiometricUnsupported));
}

}  // namespace tolvarin::platform
