/*
 * Finds, downloads and stages program updates, and ends the program once one is staged. check
 * stores the offer it finds in the process-wide PendingOffers and hands the page its id;
 * download_and_install takes that id, claims the single install slot, downloads, brings the
 * program to a quiet point and only then stages and quits. The mutex in PendingOffers guards the
 * map, the counter and the slot, and is not held during network work. Both commands read their
 * settings from the environment anew on each call, with built-in defaults.
 */
#include "commands/updater.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "database/pool.h"
#include "platform/target.h"
#include "runtime/app_state.h"
#include "runtime/backup_session.h"
#include "runtime/identity.h"
#include "services/updater/minisign.h"
#include "util/any_value.h"
#include "util/log.h"
#include "util/record.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpdaterTarget = "tolvarin_desktop::updater";
constexpr std::string_view kDefaultEndpoint = "https://downloads.tolvarin.app/tolvarin-downloads/latest.json";
// The maker's minisign public key (the key file, as base64); its secret half
// signs the published packages and never leaves the release machine.
constexpr std::string_view kDefaultPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkNBRTMyRDRCMEQ2OEI1RgpSV1JmaTlhdzFES3VMRzFMRkZZT2t1N2J0"
    "SDI1b0FYQktXNmhYNXIzVml1N3NWbzY0TDl4NHFUZgo=";
constexpr std::string_view kProgressEvent = "updater://download";
constexpr std::string_view kBusyText = "an update cannot be installed while a restore runs";

// Blank counts as unset: a variable holding two spaces gives the fallback. Any other value is
// returned as it stands, including spaces around it.
std::string environment_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || util::trim_white_space(value).empty()) return std::string(fallback);
  return std::string(value);
}

// On Linux the link /proc/self/exe points at the running binary, whatever the working directory
// is. If it cannot be read, the current directory is used instead.
fs::path executable_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : self.parent_path();
}

// What `check` answers when an update exists.
struct UpdateHandle {
  std::int64_t rid = 0;
  std::string currentVersion;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  json::AnyValue rawJson;
  static constexpr auto describe() {
    return json::record<UpdateHandle>(
        "UpdateHandle", json::member("rid", &UpdateHandle::rid),
        json::member("currentVersion", &UpdateHandle::currentVersion), json::member("version", &UpdateHandle::version),
        json::member("date", &UpdateHandle::date), json::member("body", &UpdateHandle::body),
        json::member("rawJson", &UpdateHandle::rawJson));
  }
};

// The offers found by `check`, by resource id, until they are installed or
// the process ends.
struct PendingOffers {
  std::mutex mutex;
  std::map<std::int64_t, updater::UpdateOffer> offers;
  // Grows by one with each offer and is not reset, so ids are not reused: two checks that both
  // find an update give 1 and 2, and both stay valid.
  std::int64_t next = 1;
  bool installing = false;
};
PendingOffers& pending() {
  static PendingOffers p;
  return p;
}

std::expected<std::optional<UpdateHandle>, std::string> check(app::CommandContext&) {
  const auto settings = configured_update_settings();
  log::info(kUpdaterTarget, "update check started");
  auto found = updater::check_for_update(settings, util::HttpClient{});
  if (!found) {
    log::warn(kUpdaterTarget, "update check failed", {{"error", log::display(log::outside(found.error()))}});
    return std::unexpected(std::move(found.error()));
  }
  // The result has two levels: the outer one tells failure from success, the inner one is empty
  // when there is no update. That case is answered as an empty value, not as an error.
  if (!*found) {
    log::info(kUpdaterTarget, "no update available");
    return std::optional<UpdateHandle>{};
  }
  auto& p = pending();
  std::lock_guard lock(p.mutex);
  const std::int64_t rid = p.next++;
  // The handle copies its fields before the offer is moved into the map; the other way round it
  // would be filled from moved-from strings.
  UpdateHandle handle{rid,
                      (*found)->current_version,
                      (*found)->version,
                      (*found)->date,
                      (*found)->body,
                      json::AnyValue{(*found)->raw_json}};
  log::info(kUpdaterTarget, "update available", {{"version", log::display(log::outside(handle.version))}});
  p.offers.emplace(rid, std::move(**found));
  return std::optional<UpdateHandle>{std::move(handle)};
}

// Holds the program still before it ends: no restore may start (or one
// running refuses the install), an unlock or a password change in progress
// finishes first, and a write transaction of the open database (an import)
// is waited for, with a new one kept from starting.
class QuietPoint {
 public:
  explicit QuietPoint(app::AppState& state) : state_(state) {}
  ~QuietPoint() {
    if (holds_restore_) state_.restore_running = false;
  }
  std::expected<void, std::string> reach() {
    // exchange sets the flag and returns its former value in one step. If a restore already had
    // it, holds_restore_ stays false and the destructor leaves that restore's flag alone. Call
    // reach once per object: a second call would be refused by the object's own flag.
    if (state_.restore_running.exchange(true)) return std::unexpected(std::string(kBusyText));
    holds_restore_ = true;
    lifecycle_ = std::unique_lock(state_.lifecycle);
    // With no open database there is no write to wait for; the flag and the lifecycle lock are
    // then enough.
    if (auto handle = state_.database.copy()) {
      auto conn = db::pooled_connection(*handle);
      if (!conn) return std::unexpected(std::string("the database is busy; try again"));
      // Waits for a running write (an import commits in one transaction)
      // and keeps the next one from starting until the program ends.
      if (auto begun = (*conn)->execute("BEGIN IMMEDIATE"); !begun) {
        return std::unexpected(std::string("the database is busy; try again"));
      }
      connection_.emplace(std::move(*conn));
    }
    return {};
  }

 private:
  app::AppState& state_;
  bool holds_restore_ = false;
  // Declared before connection_ and so destroyed after it: the connection is given up while the
  // lifecycle lock is still held.
  std::unique_lock<std::mutex> lifecycle_;
  std::optional<db::PooledConnection> connection_;
};

std::expected<void, std::string> download_and_install(app::CommandContext& c, std::int64_t rid) {
  auto& p = pending();
  updater::UpdateOffer offer;
  {
    std::lock_guard lock(p.mutex);
    auto it = p.offers.find(rid);
    if (it == p.offers.end()) return std::unexpected(std::string("the update is no longer available; check again"));
    if (p.installing) return std::unexpected(std::string("an update is already being installed"));
    p.installing = true;
    // Copied, so that the download can run without the mutex while another check adds offers to
    // the map.
    offer = it->second;
  }
  // Frees the install slot on every return from here on. It locks the mutex again, which works
  // only because the block above has let go of it; one thread must not lock a std::mutex twice.
  struct Release {
    PendingOffers& p;
    ~Release() {
      std::lock_guard lock(p.mutex);
      p.installing = false;
    }
  } release{p};

  // Refused at once while a restore runs, before anything is downloaded.
  if (c.state.restore_running) return std::unexpected(std::string(kBusyText));

  const auto settings = configured_update_settings();
  auto emit = [&](std::string_view event, nlohmann::ordered_json data) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["event"] = std::string(event);
    // Null leaves the key out: Finished gives {"event":"Finished"}, while a chunk of 4096 gives
    // {"event":"Progress","data":{"chunkLength":4096}}.
    if (!data.is_null()) payload["data"] = std::move(data);
    c.app.emit(kProgressEvent, payload);
  };
  auto package = updater::download_package(offer, util::HttpClient{updater::kPackageHttpSettings},
                                           [&](updater::DownloadEvent e, std::uint64_t n) {
                                             switch (e) {
                                               case updater::DownloadEvent::Started:
                                                 emit("Started", {{"contentLength", n}});
                                                 break;
                                               case updater::DownloadEvent::Progress:
                                                 emit("Progress", {{"chunkLength", n}});
                                                 break;
                                               case updater::DownloadEvent::Finished:
                                                 emit("Finished", nullptr);
                                                 break;
                                             }
                                           });
  if (!package) {
    log::warn(kUpdaterTarget, "update download failed", {{"error", log::display(log::outside(package.error()))}});
    return std::unexpected(std::move(package.error()));
  }
  // Reached only after the download, so a slow network does not hold up writes, unlocks or
  // restores. A restore may have started since the first test, which is why reach tests the flag
  // again.
  QuietPoint quiet(c.state);
  if (auto reached = quiet.reach(); !reached) {
    log::warn(kUpdaterTarget, "update install refused", {{"error", log::display(log::outside(reached.error()))}});
    return reached;
  }
  if (auto staged = updater::stage_update(settings, offer, *package); !staged) {
    log::warn(kUpdaterTarget, "update install failed", {{"error", log::display(log::outside(staged.error()))}});
    return staged;
  }
  log::info(kUpdaterTarget, "update staged; the program ends and the next start runs it",
            {{"version", log::display(log::outside(offer.version))}, {"bytes", package->size()}});
  // The quiet point is held until the process is gone.
  c.app.quit(0);
  return {};
}

}  // namespace

updater::UpdateSettings configured_update_settings() {
  const char* dir = std::getenv("TOLVARIN_INSTALL_DIR");
  return updater::UpdateSettings{
      .endpoint = environment_or("TOLVARIN_UPDATE_ENDPOINT", kDefaultEndpoint),
      .public_key = environment_or("TOLVARIN_UPDATE_PUBKEY", kDefaultPublicKey),
      .current_version = std::string(app::kAppVersion),
      .target = platform::target_name(),
      .install_dir = (dir != nullptr && *dir != '\0') ? fs::path(dir) : executable_dir(),
  };
}

std::expected<void, std::string> register_updater(const updater::UpdateSettings& settings) {
  // The key is judged before the address, so with both wrong only the key's text is returned.
  if (auto key = updater::parse_public_key(settings.public_key); !key) {
    return std::unexpected("the updater's public key is invalid: " + key.error());
  }
  if (!updater::update_address_allowed(settings.endpoint)) {
    return std::unexpected(std::string("the updater's address must use HTTPS"));
  }
  return {};
}

bool auto_update_enabled() {
  const char* value = std::getenv("TOLVARIN_AUTO_UPDATE");
  if (value == nullptr) return true;
  // Trimmed and lowered before the comparison, so " OFF " gives false, while an empty value or "2"
  // gives true.
  const std::string v = util::to_lower(util::trim_white_space(value));
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

// The resource id is the only link between the two commands. Offers are not tied to a page, so one
// page can install what another page's check found.
void register_updater_facility(app::CommandTable& table) {
  table.task("plugin:updater|check", [](app::CommandContext& c) { return check(c); });
  // `onEvent` names the page's progress channel; progress goes out as the
  // event "updater://download" to every listening page.
  table.task("plugin:updater|download_and_install", {"rid", "onEvent"},
             [](app::CommandContext& c, std::int64_t rid, std::optional<json::AnyValue>) {
               return download_and_install(c, rid);
             });
}

}  // namespace tolvarin::commands
