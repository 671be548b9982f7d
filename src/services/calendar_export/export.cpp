/*
 * Reads sessions from the database, turns them into slots without patient details, sends them to
 * the account service and keeps the returned token beside an on/off flag in the app settings.
 * collect_export_sessions feeds push_calendar_export, which encodes the list, POSTs it and stores
 * the token from which the feed address is built. The push and the deletion take no lock
 * themselves; push_if_enabled, enable_calendar_export, disable_calendar_export and
 * periodic_export_push each take export_lock first and then call them. The flag and token live
 * only in the database, so each operation reads them afresh.
 */
#include "services/calendar_export/export.h"

#include <chrono>
#include <mutex>

#include "database/app_settings.h"
#include "database/command_errors.h"
#include "database/pool.h"
#include "services/calendar_sync/conflicts.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolvarin::calendar_export {
namespace {

constexpr auto kExport = CalendarError::Side::Export;
constexpr std::string_view kExportTarget = "calendar_export";

// Serialises every push and every switch of the process.
std::mutex& export_lock() {
  // Built on first use, which C++ makes thread-safe. A std::mutex cannot be locked twice by one
  // thread, so an operation that holds it must not call another that takes it.
  static std::mutex lock;
  return lock;
}

// The instants the export form writes: its years have four digits.
constexpr calendar_sync::Instant kFirstWritable = -62167219200;  // 0000-01-01T00:00:00Z
constexpr calendar_sync::Instant kLastWritable = 253402300799;   // 9999-12-31T23:59:59Z

std::string utc_text(calendar_sync::Instant t) {
  return util::format_rfc3339_seconds(std::chrono::sys_seconds(std::chrono::seconds(t)));
}

// The UTC date `days` away from `t`: a text bound wide enough that every
// stored start whose instant lies inside the window (whatever the local
// offset) lies inside it too.
std::string widened_date(util::SystemTime t, int days) {
  // Rounding down to the day drops the time: 2025-03-10T15:00Z with -2 days gives 2025-03-08.
  const auto day = std::chrono::floor<std::chrono::days>(t) + std::chrono::days(days);
  return util::format_utc_date(std::chrono::time_point_cast<util::SystemTime::duration>(day));
}

// For the functions that answer with a CalendarError. The two switches call db::pooled_connection
// directly because they answer with a CommandError.
CalendarResult<db::PooledConnection> connection(const db::PoolHandle& db) {
  auto conn = db::pooled_connection(db);
  if (!conn) return std::unexpected(CalendarError::database(kExport, conn.error().display()));
  return std::move(*conn);
}

// Takes a connection of its own, since the push has let go of the one it read the sessions with
// before it sends anything.
CalendarResult<void> store_ical_token(const db::PoolHandle& db, const std::string& token) {
  auto conn = connection(db);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto w = db::write_app_setting(conn->get(), kTokenKey, token); !w) {
    return std::unexpected(CalendarError::database(kExport, w.error().message));
  }
  return {};
}

// Whatever the cause, the kind becomes Internal; only the display text still tells a refused
// request from a database failure.
CommandError command_failure(const CalendarError& e) { return CommandError(CommandError::Kind::Internal, e.display()); }

CalendarResult<bool> enabled_now(const db::PoolHandle& db) {
  auto conn = connection(db);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto enabled = read_calendar_export_enabled(conn->get());
  if (!enabled) return std::unexpected(CalendarError::database(kExport, enabled.error().message));
  return *enabled;
}

}  // namespace

db::SqlResult<bool> read_calendar_export_enabled(db::Connection& conn) {
  auto value = db::read_app_setting(conn, kEnabledKey);
  if (!value) return std::unexpected(std::move(value.error()));
  // A setting that was never written is an empty optional, which differs from "true", so the
  // export starts out off.
  return *value == std::optional<std::string>("true");
}

db::SqlResult<std::optional<std::string>> read_calendar_export_token(db::Connection& conn) {
  return db::read_app_setting(conn, kTokenKey);
}

std::expected<std::vector<ExportSessionEntry>, std::string> collect_export_sessions(db::Connection& conn,
                                                                                    util::SystemTime now) {
  // 604800 s is 7 × 86400 and 7776000 s is 90 × 86400. Both ends are cut to whole seconds and both
  // are inclusive in the test below.
  const auto lower = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(604800);
  const auto upper = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(7776000);
  const calendar_sync::Instant low = lower.time_since_epoch().count();
  const calendar_sync::Instant high = upper.time_since_epoch().count();

  std::vector<ExportSessionEntry> out;
  auto st = conn.prepare_cached(
      "SELECT id, date_start, duration_min, status FROM session WHERE date_start >= ?1 AND date_start <= ?2");
  if (!st) return std::unexpected(std::move(st.error().message));
  // The dates are compared as text. With now at 2025-03-10T12:00Z the bounds are "2025-03-01" and
  // "2025-06-10~". The "~" sorts after digits, "-", ":" and "T", so a start such as
  // "2025-06-10T09:00" still passes; against the bare date the longer text would sort after it and
  // be lost. Rows let in by the extra days are dropped by the exact test on instants.
  if (auto b = st->bind({widened_date(lower, -2), widened_date(upper, 2) + "~"}); !b) {
    return std::unexpected(std::move(b.error().message));
  }
  for (;;) {
    auto has = st->step();
    // A failed step gives up the whole list, while a single row with a column that does not read
    // is skipped.
    if (!has) return std::unexpected(std::move(has.error().message));
    if (!*has) break;
    const db::Row row = st->row();
    auto id = row.int64("id");
    auto date_start = row.text("date_start");
    auto duration = row.int64("duration_min");
    auto status = row.text("status");
    if (!id || !date_start || !duration || !status) continue;
    // Local wall-clock starts compared as the instants they name, so the
    // window is the same whatever the local offset.
    const auto start = calendar_sync::parse_session_instant(*date_start);
    if (!start || *start < low || *start > high) continue;
    // The duration is not checked (an import stores it as read), but an end
    // that the form cannot write fails the whole list: a slot sent with a
    // wrong end would be published as if it were right.
    const auto end = calendar_sync::span_end(*start, *duration);
    // Only the end is checked here, as the start has already been held to the window.
    if (!end || *end < kFirstWritable || *end > kLastWritable) {
      return std::unexpected("the end of session " + std::to_string(*id) + " cannot be represented");
    }
    // A cancelled or missed session stays in the list, marked as cancelled. Any other status, even
    // an unfamiliar one, goes out as confirmed.
    const bool cancelled = *status == "cancelled" || *status == "no_show";
    // The uid comes from the row's id alone, so a session keeps it from one push to the next even
    // when its time changes: id 42 is "tolvarin-session-42".
    out.push_back({std::string(kUidPrefix) + std::to_string(*id), utc_text(*start), utc_text(*end),
                   cancelled ? "CANCELLED" : "CONFIRMED"});
  }
  return out;
}

std::string calendar_export_feed_url(std::string_view api_base, std::string_view token) {
  return calendar_sync::service_address(api_base, "/calendar-sync/export/ical/") + std::string(token) + ".ics";
}

CommandResult<CalendarExportStatus> calendar_export_status(db::Connection& conn, std::string_view api_base) {
  auto enabled = read_calendar_export_enabled(conn);
  if (!enabled) return std::unexpected(db::command_error(enabled.error()));
  // The token is not looked at while the export is off. One can be stored then, because a push
  // saves it before enable_calendar_export sets the flag.
  if (!*enabled) return CalendarExportStatus{};
  auto token = read_calendar_export_token(conn);
  if (!token) return std::unexpected(db::command_error(token.error()));
  CalendarExportStatus status{true, std::nullopt};
  if (*token) status.ical_url = calendar_export_feed_url(api_base, **token);
  return status;
}

CalendarResult<std::string> push_calendar_export(const ExportContext& context) {
  ExportSessionsRequest request;
  {
    // The block ends the connection's life before the request, so a slow service does not keep a
    // pooled connection busy.
    auto conn = connection(context.db);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto sessions = collect_export_sessions(conn->get(), util::now());
    if (!sessions) return std::unexpected(CalendarError::database(kExport, std::move(sessions.error())));
    request.sessions = std::move(*sessions);
  }
  if (!context.client) return std::unexpected(CalendarError::unauthorized(kExport));
  const std::string address = calendar_sync::service_address(context.api_base, kExportPath);
  const std::string body = json::compact(json::encode(request));
  // The client gets a function that builds the request, so each call of it yields a new one with
  // the same address and body.
  auto answer = context.client->send([&] {
    return util::HttpRequest{
        .method = "POST", .url = address, .headers = {{"Content-Type", "application/json"}}, .body = body};
  });
  if (!answer) return std::unexpected(CalendarError::from_auth(kExport, answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(CalendarError::http(kExport, "status " + std::to_string(answer->status) + " on " + address));
  }
  // From here on the service has already answered with success, yet an unreadable answer or a
  // token that cannot be stored still fails the push. The next push sends the whole window again.
  auto text = answer->text();
  if (!text) return std::unexpected(CalendarError::http(kExport, std::move(text.error())));
  auto decoded = auth_http::decode_body<ExportSessionsResponse>(*text);
  if (!decoded) return std::unexpected(CalendarError::http(kExport, std::move(decoded.error())));
  if (auto stored = store_ical_token(context.db, decoded->ical_token); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return std::move(decoded->ical_token);
}

CalendarResult<void> delete_exported_sessions(const ExportContext& context) {
  if (!context.client) return std::unexpected(CalendarError::unauthorized(kExport));
  const std::string address = calendar_sync::service_address(context.api_base, kExportPath);
  auto answer = context.client->send([&] { return util::HttpRequest{.method = "DELETE", .url = address}; });
  if (!answer) return std::unexpected(CalendarError::from_auth(kExport, answer.error()));
  // Tested before the general range, which would make it an error. It lets a switch-off be
  // repeated when the deletion went through but a settings write after it failed.
  if (answer->status == 404) return {};
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(CalendarError::http(kExport, "status " + std::to_string(answer->status) + " on " + address));
  }
  return {};
}

CalendarResult<std::optional<std::string>> push_if_enabled(const ExportContext& context) {
  std::lock_guard lock(export_lock());
  auto enabled = enabled_now(context.db);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (!*enabled) return std::optional<std::string>();
  auto token = push_calendar_export(context);
  if (!token) return std::unexpected(std::move(token.error()));
  return std::optional<std::string>(std::move(*token));
}

CommandResult<CalendarExportStatus> enable_calendar_export(const ExportContext& context) {
  std::lock_guard lock(export_lock());
  // The push does not look at the flag, so it works while the export is still off. If it fails,
  // the flag keeps its old value.
  auto token = push_calendar_export(context);
  if (!token) return std::unexpected(command_failure(token.error()));
  auto conn = db::pooled_connection(context.db);
  if (!conn) return std::unexpected(db::command_error(conn.error()));
  if (auto w = db::write_app_setting(conn->get(), kEnabledKey, "true"); !w) {
    return std::unexpected(db::command_error(w.error()));
  }
  return CalendarExportStatus{true, calendar_export_feed_url(context.api_base, *token)};
}

CommandResult<CalendarExportStatus> disable_calendar_export(const ExportContext& context) {
  std::lock_guard lock(export_lock());
  if (auto deleted = delete_exported_sessions(context); !deleted) {
    return std::unexpected(command_failure(deleted.error()));
  }
  auto conn = db::pooled_connection(context.db);
  if (!conn) return std::unexpected(db::command_error(conn.error()));
  // The flag goes first: if removing the token then fails, the call reports an error but the
  // export already reads as off.
  if (auto w = db::write_app_setting(conn->get(), kEnabledKey, "false"); !w) {
    return std::unexpected(db::command_error(w.error()));
  }
  if (auto d = conn->get().execute("DELETE FROM app_settings WHERE key = ?1", {kTokenKey}); !d) {
    return std::unexpected(db::command_error(d.error()));
  }
  return CalendarExportStatus{};
}

void periodic_export_push(const ExportContext& context, std::stop_token stop) {
  std::lock_guard lock(export_lock());
  // Checked after the lock, since waiting for it can last as long as another operation's request.
  // A stop asked for once the push has begun is not looked at here.
  if (stop.stop_requested()) return;
  auto enabled = enabled_now(context.db);
  // A setting that cannot be read ends the pass just as one that is off does, with no log event.
  if (!enabled || !*enabled) return;
  auto token = push_calendar_export(context);
  if (token) {
    log::info(kExportTarget, "periodic export push completed");
  } else {
    log::warn(kExportTarget, "periodic export push failed",
              {{"error", log::display(log::outside(token.error().display()))}});
  }
}

}  // namespace tolvarin::calendar_export
