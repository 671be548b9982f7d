#pragma once
// The account's files in the application folder:
//   config.toml        device identity and the tokens of the signed-in account
//   auth_pending.json  the one browser login in progress (state, verifier)
//   practitioner.json  the cached practitioner profile
// Every file is written whole through write_atomic (owner-only, 0600) into an
// owner-only (0700) folder. Every read-change-write of config.toml runs under
// one lock, so that no two of them (a token store, a clear, the device reset,
// the start-up upgrade) can undo each other's change.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/auth_http/types.h"
#include "util/clock.h"

namespace tolvarin::auth_http {

inline constexpr std::uint32_t kConfigSchemaVersion = 2;
inline constexpr std::string_view kConfigFile = "config.toml";
inline constexpr std::string_view kAuthPendingFile = "auth_pending.json";
inline constexpr std::string_view kPractitionerFile = "practitioner.json";

// config.toml, keys in the order written; absent values are not written.
struct LocalConfig {
  std::optional<std::uint32_t> config_schema_version = {};
  std::optional<std::string> device_id = {};
  std::optional<std::string> auth_token = {};
  std::optional<std::string> refresh_token = {};
  std::optional<util::SystemTime> access_expires_at = {};

  bool operator==(const LocalConfig&) const = default;
};

// The TOML text of the record (RFC 3339 UTC with "Z" for the expiry).
std::string config_to_toml(const LocalConfig& config);
// Reads the record; unknown keys are ignored. The error is the parser's text.
std::expected<LocalConfig, std::string> config_from_toml(std::string_view text);

// One browser login in progress.
struct AuthPending {
  std::string state;          // 48 letters and digits
  std::string code_verifier;  // 64 letters and digits
  util::SystemTime created_at;

  bool operator==(const AuthPending&) const = default;
};

std::string auth_pending_to_json(const AuthPending& pending);
std::expected<AuthPending, std::string> auth_pending_from_json(std::string_view text);

// Creates the parent folder of an account file (with missing ancestors) and
// closes it to other users; a path without a parent is accepted as is.
[[nodiscard]] AuthResult<void> ensure_parent_dir(const std::filesystem::path& file);

class AccountFiles {
 public:
  // Gives the folder of the account files; none when it cannot be
  // determined ("configuration unavailable").
  using FolderResolver = std::function<std::optional<std::filesystem::path>()>;

  explicit AccountFiles(FolderResolver folder);
  // Files in a fixed folder.
  explicit AccountFiles(std::filesystem::path folder);

  [[nodiscard]] AuthResult<std::filesystem::path> path_of(std::string_view file) const;

  // ---- config.toml
  // A missing file reads as a record with every field absent.
  [[nodiscard]] AuthResult<LocalConfig> load_local_config() const;
  [[nodiscard]] AuthResult<void> save_local_config(const LocalConfig& config);
  // Load, change, save as one step under the file's lock; the saved record.
  [[nodiscard]] AuthResult<LocalConfig> update_local_config(const std::function<void(LocalConfig&)>& change);
  // Stores the access token, the refresh token when one is given (else the
  // stored one stays) and the expiry (removed when none).
  [[nodiscard]] std::expected<void, std::string> persist_oauth_tokens(std::string_view access_token,
                                                                      const std::optional<std::string>& refresh_token,
                                                                      std::optional<util::SystemTime> expires_at);
  [[nodiscard]] std::expected<void, std::string> clear_auth_token();
  [[nodiscard]] std::expected<void, std::string> clear_refresh_token();
  // The start-up upgrade of an older layout (version absent, 0 or 1, or no
  // file at all): keeps the device and the expiry, removes both tokens,
  // writes version 2, then, when it removed a token, calls
  // `reauth_required("migration_keycloak")`. Never fails: failures are
  // logged. A current file is left untouched.
  void migrate_local_config(const std::function<void(std::string_view reason)>& reauth_required);
  // A new device identity; the tokens and the cached profile are removed.
  [[nodiscard]] AuthResult<void> reset_device_identity();

  // ---- auth_pending.json
  [[nodiscard]] AuthResult<void> save_auth_pending(const AuthPending& pending);
  // A missing file is an expired flow.
  [[nodiscard]] AuthResult<AuthPending> load_auth_pending() const;
  void delete_auth_pending();

  // ---- practitioner.json
  // None when the file does not exist.
  [[nodiscard]] AuthResult<std::optional<PractitionerProfile>> load_practitioner_profile() const;
  [[nodiscard]] AuthResult<void> save_practitioner_profile(const PractitionerProfile& profile);
  void delete_practitioner_profile();

 private:
  [[nodiscard]] AuthResult<LocalConfig> load_unlocked() const;
  [[nodiscard]] AuthResult<void> save_unlocked(const LocalConfig& config);
  [[nodiscard]] AuthResult<void> write_file(std::string_view file, std::string_view text);
  void remove_file(std::string_view file);

  FolderResolver folder_;
  mutable std::mutex config_mutex_;
};

}  // namespace tolvarin::auth_http
