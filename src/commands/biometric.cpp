/*
 * Connects the biometric commands to the platform's key calls, which are made with the database
 * path. Those calls run on the blocking pool, so their results come in two layers: whether the
 * closure ran, and what the platform answered. Enabling first checks the password and gets the
 * master key from that check; unlocking asks the platform for a key but ends in a refusal here.
 */
#include "commands/biometric.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commands/refusals.h"
#include "commands/secret_args.h"
#include "database/biometric_marker.h"
#include "database/master_key.h"
#include "platform/biometric.h"
#include "runtime/app_state.h"
#include "util/blocking_pool.h"
#include "util/log.h"
#include "util/record.h"

namespace tolvarin::commands {
namespace {

enum class BiometricAvailability : std::uint8_t { Unsupported, NotEnrolled, Ready };
// Indexed by the enumerator's number: NotEnrolled is 1 and reads "not_enrolled". A new value must
// take the same place in both lists.
constexpr std::array<std::string_view, 3> kAvailabilityNames{"unsupported", "not_enrolled", "ready"};
[[maybe_unused]] std::span<const std::string_view> choice_names(BiometricAvailability) { return kAvailabilityNames; }

struct BiometricStatus {
  BiometricAvailability availability = BiometricAvailability::Unsupported;
  // Reports the marker as found, so it can be true even though availability is unsupported.
  bool is_enabled = false;
  static constexpr auto describe() {
    return json::record<BiometricStatus>("BiometricStatus",
                                         json::member("availability", &BiometricStatus::availability),
                                         json::member("is_enabled", &BiometricStatus::is_enabled));
  }
};

std::expected<BiometricStatus, std::string> biometric_availability(app::AppState& state) {
  auto enabled = util::run_blocking([&] { return db::biometric_enabled(state.db_path); });
  if (!enabled) return std::unexpected(std::move(enabled.error().message));
  // Without a platform key store there is nothing to enrol in.
  return BiometricStatus{BiometricAvailability::Unsupported, *enabled};
}

std::expected<void, std::string> enable_biometric_unlock(app::AppState& state, std::string current_password) {
  // Set up before the first check, so that a refused password is wiped as well.
  WipedOnExit wipe(current_password);
  if (is_blank(current_password)) return std::unexpected(refusal_text(Refusal::CurrentPasswordRequired));
  auto verified = db::verify_master_password(state.db_path, current_password);
  if (!verified) return std::unexpected(std::move(verified.error().message));
  // An empty optional means a wrong password; the error handled above means that the check itself
  // could not be done.
  if (!*verified) return std::unexpected(refusal_text(Refusal::InvalidCurrentPassword));
  // The double dereference goes through the expected and the optional to the key. The key is
  // handed over by move, so verified must not be read after this.
  auto stored = util::run_blocking([&] { return platform::store_biometric_key(state.db_path, std::move(**verified)); });
  if (!stored) return std::unexpected(std::move(stored.error().message));
  return *stored;
}

std::expected<void, std::string> disable_biometric_unlock(app::AppState& state) {
  auto removed = util::run_blocking([&] { return platform::remove_biometric_key(state.db_path); });
  if (!removed) return std::unexpected(std::move(removed.error().message));
  // The inner layer, the platform's own refusal, is returned as it is. The log line follows both
  // tests, so it is written only for a removal that succeeded.
  if (!*removed) return std::unexpected(std::move(removed->error()));
  log::info("security", "biometric unlock disabled");
  return {};
}

std::expected<void, std::string> unlock_with_biometric(app::AppState& state) {
  auto released = util::run_blocking([&] { return platform::release_biometric_key(state.db_path); });
  // No key store releases a key on this platform; one that did would open
  // the database with it here. The platform's own text is not passed on.
  (void)released;
  return std::unexpected(refusal_text(Refusal::BiometricUnlockFailed));
}

}  // namespace

void register_biometric_commands(app::CommandTable& table) {
  table.task("biometric_availability", [](app::CommandContext& c) { return biometric_availability(c.state); });
  table.task("enable_biometric_unlock", {"currentPassword"}, [](app::CommandContext& c, std::string password) {
    return enable_biometric_unlock(c.state, std::move(password));
  });
  table.task("disable_biometric_unlock", [](app::CommandContext& c) { return disable_biometric_unlock(c.state); });
  table.task("unlock_with_biometric", [](app::CommandContext& c) { return unlock_with_biometric(c.state); });
}

}  // namespace tolvarin::commands
