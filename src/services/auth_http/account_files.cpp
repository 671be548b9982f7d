/*
 * Reads and writes the account's small files in one folder: the local config as TOML, the pending
 * sign-in and the practitioner's profile as JSON. Each access asks path_of() for the folder; reads
 * go through read_file() and a parser, writes through write_file(), which sees to the folder
 * first. The config is changed by a read, a change and a write under config_mutex_, and the
 * _unlocked methods expect their caller to hold it. A missing file is told apart from one that
 * cannot be read, and what it means differs by file.
 */
#include "services/auth_http/account_files.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "util/local_time.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/time_format.h"
#include "util/write_atomic.h"

namespace tolvarin::auth_http {
namespace {

constexpr std::string_view kAccountFilesTarget = "auth";

// A TOML basic string: quoted, with the quote, the backslash and control
// characters escaped.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned char, so that the bytes of a multi-byte UTF-8 character (0x80 and up) are
  // not negative, fail the test for control characters below and are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// An absent key gives an empty optional, but a key of another type is an error, so a damaged value
// is not mistaken for one that was never set.
std::expected<std::optional<std::string>, std::string> toml_text(const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::optional<std::string>();
  if (const auto* s = node->as_string()) return std::optional<std::string>(s->get());
  return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
}

// Missing is kept apart from Failed because callers treat an absent file as a normal state, such
// as a first start.
enum class Read : std::uint8_t { Ok, Missing, Failed };

// The account's files hold a few tokens, a profile and an address: a file
// larger than this is not one the program wrote.
constexpr std::uint64_t kMaxAccountFileBytes = std::uint64_t{1} << 20;

// The whole file, or Missing when it does not exist.
Read read_file(const std::filesystem::path& path, std::string& out, std::string& error) {
  // `out` is set only for Ok and `error` only for Failed; for Missing both stay as they were.
  auto read = util::read_regular_file(path, kMaxAccountFileBytes);
  if (!read) {
    if (read.error().missing()) return Read::Missing;
    error = std::move(read.error().text);
    return Read::Failed;
  }
  out = std::move(*read);
  return Read::Ok;
}

constexpr std::array<std::string_view, 3> kPendingMembers{"state", "code_verifier", "created_at"};

}  // namespace

// ---------------------------------------------------------------- forms

std::string config_to_toml(const LocalConfig& c) {
  std::string out;
  // Absent fields are left out rather than written empty, so reading the text back gives the same
  // absent fields. Only these five keys are written: any other key in the file is lost at the next
  // save.
  if (c.config_schema_version) out += "config_schema_version = " + std::to_string(*c.config_schema_version) + "\n";
  if (c.device_id) out += "device_id = " + toml_string(*c.device_id) + "\n";
  if (c.auth_token) out += "auth_token = " + toml_string(*c.auth_token) + "\n";
  if (c.refresh_token) out += "refresh_token = " + toml_string(*c.refresh_token) + "\n";
  if (c.access_expires_at) {
    out += "access_expires_at = " + toml_string(util::format_rfc3339_utc_z(*c.access_expires_at)) + "\n";
  }
  return out;
}

std::expected<LocalConfig, std::string> config_from_toml(std::string_view text) {
  toml::table table;
  // The parser reports bad syntax by throwing; it is turned into an error value here, with the
  // position in the text, so that callers deal with one kind of failure.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
    return std::unexpected(message.str());
  }
  LocalConfig c;
  if (const toml::node* node = table.get("config_schema_version")) {
    const auto* number = node->as_integer();
    if (number == nullptr)
      return std::unexpected(std::string("invalid type for `config_schema_version`: expected an integer"));
    const std::int64_t v = number->get();
    // Checked before the cast, which would otherwise wrap: -1 would become 4294967295 and pass for
    // a very new layout.
    if (v < 0 || v > 0xffffffffLL) return std::unexpected(std::string("`config_schema_version` is out of range"));
    c.config_schema_version = static_cast<std::uint32_t>(v);
  }
  // The three text fields share one path through pointers to the members. The first of a wrong
  // type fails the whole read, so no half-filled config is returned.
  for (auto [key, field] : {std::pair{"device_id", &c.device_id}, std::pair{"auth_token", &c.auth_token},
                            std::pair{"refresh_token", &c.refresh_token}}) {
    auto value = toml_text(table, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  // The expiry is a quoted string, as config_to_toml() writes it; a bare TOML date-time is not a
  // string node and is refused as a wrong type.
  auto expiry = toml_text(table, "access_expires_at");
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  if (*expiry) {
    auto instant = util::parse_rfc3339(**expiry);
    if (!instant) return std::unexpected(std::string("`access_expires_at` is not an RFC 3339 date-time"));
    // A well-formed date can still lie outside what the system clock's type holds, hence a second
    // test after the parse.
    auto at = instant->system_time();
    if (!at) return std::unexpected(std::string("`access_expires_at` is outside the years 1678 to 2261"));
    c.access_expires_at = *at;
  }
  return c;
}

std::string auth_pending_to_json(const AuthPending& p) {
  json::Json j = json::Json::object();
  j["state"] = p.state;
  j["code_verifier"] = p.code_verifier;
  j["created_at"] = util::format_rfc3339_utc_z(p.created_at);
  return json::indented(j);
}

std::expected<AuthPending, std::string> auth_pending_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::RecordReader r(*parsed, "AuthPending", kPendingMembers);
  AuthPending p;
  std::string created;
  // The results of the single reads are not looked at here: finish() gives either the record or
  // the error. The time is read as text first and converted only once the record is known to be
  // complete.
  r.required("state", p.state);
  r.required("code_verifier", p.code_verifier);
  r.required("created_at", created);
  auto read = r.finish(std::move(p));
  if (!read) return read;
  auto instant = util::parse_rfc3339(created);
  if (!instant) return std::unexpected(std::string("`created_at` is not an RFC 3339 date-time"));
  auto at = instant->system_time();
  if (!at) return std::unexpected(std::string("`created_at` is outside the years 1678 to 2261"));
  read->created_at = *at;
  return read;
}

AuthResult<void> ensure_parent_dir(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  // A bare file name has no parent part, so there is no folder to make or tighten.
  if (parent.empty()) return {};
  if (const std::error_code ec = util::create_private_directories(parent)) {
    return std::unexpected(AuthError::io(ec.message()));
  }
  // The folder holds the account's tokens: nobody else may list or enter it,
  // even when it was made before by someone less careful.
  struct stat st {};
  // 077 covers every right of group and others: mode 0755 leaves 055 and is tightened, 0700 leaves
  // 0 and is not touched. Only a folder owned by the process's effective user is changed.
  if (::stat(parent.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    if (::chmod(parent.c_str(), 0700) != 0) {
      return std::unexpected(AuthError::io(std::error_code(errno, std::generic_category()).message()));
    }
  }
  return {};
}

// ---------------------------------------------------------------- files

AccountFiles::AccountFiles(FolderResolver folder) : folder_(std::move(folder)) {}

// A fixed folder is wrapped as a resolver, so that path_of() has one case to handle.
AccountFiles::AccountFiles(std::filesystem::path folder)
    : folder_([folder = std::move(folder)]() -> std::optional<std::filesystem::path> { return folder; }) {}

// The resolver is asked at each call and its answer is not kept, so a folder that becomes known
// later is picked up. No resolver and a resolver without an answer give the same error.
AuthResult<std::filesystem::path> AccountFiles::path_of(std::string_view file) const {
  auto folder = folder_ ? folder_() : std::nullopt;
  if (!folder) return std::unexpected(AuthError::config_unavailable());
  return *folder / std::string(file);
}

AuthResult<void> AccountFiles::write_file(std::string_view file, std::string_view text) {
  auto path = path_of(file);
  if (!path) return std::unexpected(path.error());
  // The folder must exist and be private before the text, which may hold tokens, is written into
  // it.
  if (auto dir = ensure_parent_dir(*path); !dir) return dir;
  if (auto written = util::write_atomic(*path, text); !written) {
    return std::unexpected(AuthError::io(written.error().message()));
  }
  return {};
}

void AccountFiles::remove_file(std::string_view file) {
  auto path = path_of(file);
  if (!path) return;
  // The error code overload does not throw on a file system error, and the code is dropped:
  // removal is best effort, and a file that is already gone is no error.
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

// The caller holds config_mutex_. A missing file gives an empty config, so a first start needs no
// special case, while a malformed one is an error and not an empty config.
AuthResult<LocalConfig> AccountFiles::load_unlocked() const {
  auto path = path_of(kConfigFile);
  if (!path) return std::unexpected(path.error());
  std::string text, error;
  switch (read_file(*path, text, error)) {
    case Read::Missing:
      return LocalConfig{};
    case Read::Failed:
      return std::unexpected(AuthError::io(error));
    case Read::Ok:
      break;
  }
  auto config = config_from_toml(text);
  if (!config) return std::unexpected(AuthError::io(config.error()));
  return std::move(*config);
}

AuthResult<void> AccountFiles::save_unlocked(const LocalConfig& config) {
  return write_file(kConfigFile, config_to_toml(config));
}

AuthResult<LocalConfig> AccountFiles::load_local_config() const {
  std::lock_guard lock(config_mutex_);
  return load_unlocked();
}

AuthResult<void> AccountFiles::save_local_config(const LocalConfig& config) {
  std::lock_guard lock(config_mutex_);
  return save_unlocked(config);
}

// The lock spans the read, the change and the write, so two updates at once cannot overwrite each
// other's fields. The config returned is the one just saved.
AuthResult<LocalConfig> AccountFiles::update_local_config(const std::function<void(LocalConfig&)>& change) {
  std::lock_guard lock(config_mutex_);
  auto config = load_unlocked();
  // Stopping here keeps a file that could not be read or parsed from being replaced by a nearly
  // empty one.
  if (!config) return config;
  change(*config);
  if (auto saved = save_unlocked(*config); !saved) return std::unexpected(saved.error());
  return config;
}

std::expected<void, std::string> AccountFiles::persist_oauth_tokens(std::string_view access_token,
                                                                    const std::optional<std::string>& refresh_token,
                                                                    std::optional<util::SystemTime> expires_at) {
  auto updated = update_local_config([&](LocalConfig& c) {
    c.auth_token = std::string(access_token);
    // A reply without a refresh token keeps the stored one. The expiry is replaced even by
    // nothing, since the old one belonged to the previous access token.
    if (refresh_token) c.refresh_token = *refresh_token;
    c.access_expires_at = expires_at;
  });
  if (!updated) return std::unexpected(updated.error().text());
  return {};
}

// Only the access token goes: the refresh token and the expiry stay in the file.
std::expected<void, std::string> AccountFiles::clear_auth_token() {
  auto updated = update_local_config([](LocalConfig& c) { c.auth_token.reset(); });
  if (!updated) return std::unexpected(updated.error().text());
  return {};
}

std::expected<void, std::string> AccountFiles::clear_refresh_token() {
  auto updated = update_local_config([](LocalConfig& c) { c.refresh_token.reset(); });
  if (!updated) return std::unexpected(updated.error().text());
  return {};
}

// Carries an older config over to the current layout, keeping the device id and the expiry but no
// tokens. Failures are logged and end the upgrade, so the start goes on without it.
void AccountFiles::migrate_local_config(const std::function<void(std::string_view reason)>& reauth_required) {
  bool signed_out = false;
  {
    // The lock ends with this block, before reauth_required is called, so the callback does not
    // run under it and may use the account files itself.
    std::lock_guard lock(config_mutex_);
    auto config = load_unlocked();
    if (!config) {
      log::warn(kAccountFilesTarget, "schema migration error (non-fatal): " + log::outside(config.error().text()));
      return;
    }
    // A file without a version counts as old, as do versions 0 and 1; so does a missing file,
    // which loads as an empty config and is then written. kConfigSchemaVersion must stay above 1,
    // or each start would upgrade again and drop the tokens.
    if (config->config_schema_version && *config->config_schema_version > 1) return;
    // Built from an empty config rather than by clearing fields, so that whatever is not copied
    // below is dropped.
    LocalConfig upgraded_config;
    upgraded_config.config_schema_version = kConfigSchemaVersion;
    upgraded_config.device_id = config->device_id;
    upgraded_config.access_expires_at = config->access_expires_at;
    // Nobody is asked to sign in again when the upgraded file could not be saved.
    if (auto saved = save_unlocked(upgraded_config); !saved) {
      log::warn(kAccountFilesTarget, "schema migration error (non-fatal): " + log::outside(saved.error().text()));
      return;
    }
    // Only a file that held a login (as signed_in() counts one) signed
    // anybody out. A first start, or an older file without tokens, is
    // upgraded silently: telling a practitioner who never signed in that a
    // security update ended their session would be plainly wrong.
    signed_out = config->auth_token.has_value() || config->refresh_token.has_value();
  }
  if (!signed_out) {
    log::info(kAccountFilesTarget, "account file written in the current layout");
    return;
  }
  log::info(kAccountFilesTarget, "account file upgraded: stored tokens cleared, a new sign-in is required");
  if (reauth_required) reauth_required("migration_keycloak");
}

AuthResult<void> AccountFiles::reset_device_identity() {
  // One write: a new identity never sits beside the previous account's
  // tokens. The expiry stays, as the token clears leave it.
  auto updated = update_local_config([](LocalConfig& c) {
    c.device_id = util::uuid_v4();
    c.auth_token.reset();
    c.refresh_token.reset();
  });
  // The profile goes only once the new identity is stored; if the update failed it is left in
  // place.
  if (!updated) return std::unexpected(updated.error());
  delete_practitioner_profile();
  return {};
}

// ---------------------------------------------------------------- auth_pending.json

AuthResult<void> AccountFiles::save_auth_pending(const AuthPending& pending) {
  return write_file(kAuthPendingFile, auth_pending_to_json(pending));
}

AuthResult<AuthPending> AccountFiles::load_auth_pending() const {
  auto path = path_of(kAuthPendingFile);
  if (!path) return std::unexpected(path.error());
  std::string text, error;
  switch (read_file(*path, text, error)) {
    case Read::Missing:
      // Without the file there is no sign-in under way to complete, so its absence is reported as
      // an expired flow, unlike a missing config or profile, which is no error.
      return std::unexpected(AuthError::expired_flow());
    case Read::Failed:
      return std::unexpected(AuthError::io(error));
    case Read::Ok:
      break;
  }
  auto pending = auth_pending_from_json(text);
  if (!pending) return std::unexpected(AuthError::io(pending.error()));
  return std::move(*pending);
}

void AccountFiles::delete_auth_pending() { remove_file(kAuthPendingFile); }

// ---------------------------------------------------------------- practitioner.json

AuthResult<std::optional<PractitionerProfile>> AccountFiles::load_practitioner_profile() const {
  auto path = path_of(kPractitionerFile);
  if (!path) return std::unexpected(path.error());
  std::string text, error;
  switch (read_file(*path, text, error)) {
    case Read::Missing:
      // No stored profile is a valid answer, given as an empty optional; an unreadable or
      // malformed file is an error instead.
      return std::optional<PractitionerProfile>();
    case Read::Failed:
      return std::unexpected(AuthError::io(error));
    case Read::Ok:
      break;
  }
  auto profile = decode_body<PractitionerProfile>(text);
  if (!profile) return std::unexpected(AuthError::io(profile.error()));
  return std::optional<PractitionerProfile>(std::move(*profile));
}

AuthResult<void> AccountFiles::save_practitioner_profile(const PractitionerProfile& profile) {
  return write_file(kPractitionerFile, json::indented(profile.to_json()));
}

void AccountFiles::delete_practitioner_profile() { remove_file(kPractitionerFile); }

}  // namespace tolvarin::auth_http
