/*
 * Serves the stored external events and their conflicts with sessions, the control of the sync
 * worker, and the export of slots. The queries run through read_command or write_command, mostly
 * with sql() turning database errors into command errors. The sync status joins stored data with
 * the live worker slot, and the sync trigger needs only that slot. Switching the export or pushing
 * it first gathers the database, the API client and the base address in an ExportContext, then
 * works inside call.blocking.
 */
#include "commands/calendar.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/recipe.h"
#include "runtime/app_state.h"
#include "services/calendar_export/export.h"
#include "services/calendar_sync/conflicts.h"
#include "services/calendar_sync/store.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

constexpr Course kCalendar{"calendar_sync", log::Level::Debug, false};
constexpr Course kExport{"calendar_export", log::Level::Debug, false};

constexpr std::string_view kWorkerNotRunning = "calendar sync worker not running — database may be locked";

// Keeps the service's own text but gives it the kind Internal, so these failures differ from one
// another only by their message.
CommandError calendar_failure(const calendar_sync::CalendarError& e) {
  return CommandError(CommandError::Kind::Internal, e.display());
}

template <class T>
CommandResult<T> sql(db::SqlResult<T> r) {
  if (!r) return std::unexpected(db::command_error(r.error()));
  // An expected<void> holds no value to move out, so the choice is made at compile time and the
  // other branch is never instantiated for void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

CommandResult<calendar_sync::CalendarSyncStatus> sync_status(app::CommandContext& c) {
  Call call(c, kCalendar);
  auto status = call.read([](db::Connection& conn) -> CommandResult<calendar_sync::CalendarSyncStatus> {
    auto s = calendar_sync::read_sync_status(conn);
    if (!s) return std::unexpected(calendar_failure(s.error()));
    return std::move(*s);
  });
  // A failed read ends here; the worker flag is added only to a status that exists.
  if (!status) return status;
  auto guard = c.state.calendar_sync_worker.lock();
  // True only when a worker is in the slot, its flag pointer is set and the flag itself reads
  // true. The order matters, because the load goes through the two things tested before it.
  status->worker_running = guard->has_value() && (*guard)->running && (*guard)->running->load();
  return status;
}

// Makes no database check of its own: an empty worker slot is what refuses the request. Success
// means that the message was handed to the worker, not that a sync has finished.
CommandResult<void> trigger_sync(app::CommandContext& c) {
  auto guard = c.state.calendar_sync_worker.lock();
  if (!guard->has_value())
    return std::unexpected(CommandError(CommandError::Kind::Internal, std::string(kWorkerNotRunning)));
  // Waits for room while the worker's channel is full, holding the slot.
  (void)(*guard)->trigger.send(calendar_sync::CalendarSyncMessage::RunNow);
  return {};
}

// A range bound that is no instant is refused: compared as a text it would
// list events that have nothing to do with the range, or none.
CommandResult<std::vector<calendar_sync::ExternalCalendarEvent>> list_events(db::Connection& conn,
                                                                             const std::string& from,
                                                                             const std::string& to) {
  // from is checked before to, so two bad bounds are reported as from.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"from", from}, {"to", to}}) {
    // Parsing serves as a test only: "tomorrow" is refused, while an accepted bound goes on to the
    // query as the text that was received.
    if (!calendar_sync::parse_range_bound(value)) {
      return std::unexpected(
          CommandError::validation(name, "must be an RFC 3339 date-time such as 2026-03-01T00:00:00.000Z"));
    }
  }
  return sql(calendar_sync::list_external_events(conn, from, to));
}

// What a push needs, once the database is unlocked.
CommandResult<calendar_export::ExportContext> export_context(Call& call) {
  // Uses the caller's Call without finishing it: the handlers pass an error from here to
  // call.finish themselves, so a locked database ends the command before any export work.
  auto db = call.database();
  if (!db) return std::unexpected(std::move(db.error()));
  app::AppState& state = call.context().state;
  return calendar_export::ExportContext{std::move(*db), state.api_client, state.api_base_url};
}

}  // namespace

void register_calendar_commands(app::CommandTable& table) {
  table.task("get_calendar_sync_status", [](app::CommandContext& c) { return sync_status(c); });
  table.task("trigger_calendar_sync", [](app::CommandContext& c) { return trigger_sync(c); });

  table.task("list_external_calendar_events", {"from", "to"},
             [](app::CommandContext& c, std::string from, std::string to) {
               return read_command(c, kCalendar, {}, [&](db::Connection& conn) { return list_events(conn, from, to); });
             });
  table.task("list_calendar_conflicts", {"ignored"}, [](app::CommandContext& c, bool ignored) {
    return read_command(c, kCalendar, {}, [&](db::Connection& conn) {
      return sql(calendar_sync::list_calendar_conflicts(conn, ignored));
    });
  });
  table.task("ignore_calendar_conflict", {"sessionId", "externalEventId", "ignored"},
             [](app::CommandContext& c, std::int64_t session_id, std::string event_id, bool ignored) {
               // Read once before the write begins. The closure borrows it by reference along with
               // the arguments, which live until the handler returns.
               const std::string now = util::now_text();
               return write_command(c, kCalendar, {}, [&](db::Connection& conn) {
                 return sql(calendar_sync::ignore_calendar_conflict(conn, session_id, event_id, ignored, now));
               });
             });
  table.task("check_calendar_conflicts_for_slot", {"dateStart", "durationMin"},
             [](app::CommandContext& c, std::string date_start, std::int64_t duration_min) {
               return read_command(c, kCalendar, {}, [&](db::Connection& conn) {
                 return sql(calendar_sync::slot_conflicts(conn, date_start, duration_min));
               });
             });

  table.task("get_calendar_export_status", [](app::CommandContext& c) {
    const std::string base = c.state.api_base_url;
    return read_command(c, kExport, {},
                        [&](db::Connection& conn) { return calendar_export::calendar_export_status(conn, base); });
  });
  table.task("set_calendar_export_enabled", {"enabled"}, [](app::CommandContext& c, bool enabled) {
    Call call(c, kExport);
    auto context = export_context(call);
    if (!context) return call.finish<calendar_export::CalendarExportStatus>(std::unexpected(context.error()));
    // Both directions must return the same type, because the command answers with the export's
    // status whichever way the switch goes.
    return call.finish(call.blocking([&] {
      return enabled ? calendar_export::enable_calendar_export(*context)
                     : calendar_export::disable_calendar_export(*context);
    }));
  });
  table.task("trigger_calendar_export_now", [](app::CommandContext& c) {
    Call call(c, kExport);
    auto context = export_context(call);
    if (!context) return call.finish<void>(std::unexpected(context.error()));
    // Pushes only while the export is on: a push after a switch-off would
    // publish the slots again.
    return call.finish(call.blocking([&]() -> CommandResult<void> {
      // Only a failure is passed on, turned into a command error; whatever else the call returns,
      // the command answers null.
      auto pushed = calendar_export::push_if_enabled(*context);
      if (!pushed) return std::unexpected(calendar_failure(pushed.error()));
      return {};
    }));
  });
}

}  // namespace tolvarin::commands
