#pragma once
// The one course every command follows, written once:
//
//   1. "<command> started" with a fresh request id and the identifiers the
//      command names (never argument values: no names, texts or amounts);
//   2. the command's own argument checks;
//   3. the unlocked-database guard;
//   4. one closure with all its SQL on one pooled connection, on the blocking
//      pool — for a write inside BEGIN IMMEDIATE, committed only when the
//      closure succeeds and rolled back otherwise;
//   5. "<command> succeeded" (at the course's level) or "<command> failed"
//      with the error's display text.
//
// The usual command is one line of glue:
//
//   table.task("get_tariff", {"id"}, [](app::CommandContext& c, std::int64_t id) {
//     return read_command(c, kTariffReads, {{"tariff_id", id}},
//                         [&](db::Connection& conn) { return tariffs::get_tariff(conn, id); });
//   });
//
// A command with checks before the guard, or work around the closure, opens
// the call itself:
//
//   Call call(c, kSessionWrites, {{"session_id", input.id}});
//   if (auto r = sessions::check(input); !r) return call.finish<Session>(std::unexpected(r.error()));
//   auto stored = call.write([&](db::Connection& conn) { return sessions::update(conn, input, util::now_text()); });
//   if (stored) queue_note_changed(c.state, stored->note_id);
//   return call.finish(std::move(stored));
//
// Work that is not on the database (files, keys, HTTP) goes through
// call.blocking(f). Closures take a db::Connection& and return
// CommandResult<T> or a plain T. They run on another thread while the call
// waits, so capturing by reference is safe.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "database/command_errors.h"
#include "database/handle.h"
#include "database/pool.h"
#include "database/sqlite.h"
#include "runtime/session.h"
#include "util/blocking_pool.h"
#include "util/command_error.h"
#include "util/log.h"

namespace tolvarin::commands {

using Fields = std::vector<log::Field>;

// How a family's commands report their course.
struct Course {
  std::string_view target;                // the family's log target
  log::Level success = log::Level::Info;  // "succeeded" at this level (Debug for reads)
  bool logged = true;                     // false: no course events at all (hot reads)
  // Refusals met before any database work (the command's argument checks and
  // the guard) are answered without a "failed" event; only what goes wrong
  // once the work has begun is logged as failed.
  bool quiet_refusals = false;
  // A closure the blocking pool could not run logs "<command> join error"
  // (with `error`) instead of "<command> failed".
  bool join_error_event = false;
};

namespace detail {

template <class R>
struct Outcome {
  using value_type = R;
  static CommandResult<R> wrap(R&& r) { return CommandResult<R>(std::move(r)); }
};
template <class T>
struct Outcome<CommandResult<T>> {
  using value_type = T;
  static CommandResult<T> wrap(CommandResult<T>&& r) { return std::move(r); }
};
template <>
struct Outcome<void> {
  using value_type = void;
};

template <class F, class... A>
using ValueOf = typename Outcome<std::remove_cvref_t<std::invoke_result_t<F&, A...>>>::value_type;
template <class F>
using ClosureValue = ValueOf<F, db::Connection&>;

// Runs the body and gives its outcome as a CommandResult.
template <class F, class... A>
CommandResult<ValueOf<F, A...>> run_body(F& body, A&&... args) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&, A...>>;
  if constexpr (std::is_void_v<R>) {
    body(std::forward<A>(args)...);
    return {};
  } else {
    return Outcome<R>::wrap(body(std::forward<A>(args)...));
  }
}

// `body` on one pooled connection of `db`, inside BEGIN IMMEDIATE when
// `write`; runs on the caller's thread.
template <class F>
CommandResult<ClosureValue<F>> on_connection(const db::PoolHandle& db, F& body, bool write) {
  auto conn = db::pooled_connection(db);
  if (!conn) return std::unexpected(db::command_error(conn.error()));
  if (!write) return run_body(body, conn->get());
  auto tx = conn->get().transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db::command_error(tx.error()));
  auto result = run_body(body, conn->get());
  if (!result) return result;  // the transaction rolls back as it goes
  if (auto committed = tx->commit(); !committed) return std::unexpected(db::command_error(committed.error()));
  return result;
}

}  // namespace detail

// One call of a command: its request id and its course events.
class Call {
 public:
  // `ids` go on every event of the call; `started_extra` on "started" only.
  Call(app::CommandContext& c, Course course, std::initializer_list<log::Field> ids = {},
       std::initializer_list<log::Field> started_extra = {});
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& request_id() const { return request_id_; }
  std::string_view command() const { return context_.command; }
  app::CommandContext& context() const { return context_; }

  // A share of the unlocked database's pool (with its path, never its key),
  // or the guard's refusal.
  [[nodiscard]] CommandResult<db::PoolHandle> database() const {
    return app::require_unlocked_database(context_.state);
  }

  // The guard, then `body` on one pooled connection on the blocking pool.
  template <class F>
  [[nodiscard]] CommandResult<detail::ClosureValue<F>> read(F&& body) {
    return on_database(body, false);
  }

  // The guard, then `body` on one pooled connection inside BEGIN IMMEDIATE:
  // committed when `body` succeeds, rolled back when it fails.
  template <class F>
  [[nodiscard]] CommandResult<detail::ClosureValue<F>> write(F&& body) {
    return on_database(body, true);
  }

  // Work that is not on the database (files, keys, the network) on the
  // blocking pool; `f` returns CommandResult<T> or a plain T.
  template <class F>
  [[nodiscard]] CommandResult<detail::ValueOf<F>> blocking(F&& f) {
    using T = detail::ValueOf<F>;
    began_ = true;
    auto joined = util::run_blocking([&]() -> CommandResult<T> { return detail::run_body(f); });
    if (!joined) return joined_failure<T>(joined.error());
    return std::move(*joined);
  }

  // Logs the call's outcome ("succeeded" with `on_success`, or "failed" with
  // the error) and passes it on.
  template <class T>
  CommandResult<T> finish(CommandResult<T> outcome, std::initializer_list<log::Field> on_success = {}) const {
    if (outcome) {
      succeeded(Fields(on_success));
    } else {
      failed(outcome.error());
    }
    return outcome;
  }

  // As above, with success fields taken from the value (an id made by the
  // command, a count).
  template <class T, class F>
  requires std::is_invocable_r_v<Fields, F&, const T&> CommandResult<T> finish(CommandResult<T> outcome, F&& on_success)
  const {
    if (outcome) {
      succeeded(on_success(*outcome));
    } else {
      failed(outcome.error());
    }
    return outcome;
  }

  void succeeded(const Fields& fields = {}) const;
  void failed(const CommandError& error) const;

 private:
  template <class F>
  CommandResult<detail::ClosureValue<F>> on_database(F& body, bool write) {
    using T = detail::ClosureValue<F>;
    auto db = database();
    if (!db) return std::unexpected(std::move(db.error()));
    began_ = true;
    auto joined = util::run_blocking([&]() -> CommandResult<T> { return detail::on_connection(*db, body, write); });
    if (!joined) return joined_failure<T>(joined.error());
    return std::move(*joined);
  }

  template <class T>
  CommandResult<T> joined_failure(const util::JoinError& cause) {
    join_failed_ = true;
    join_cause_ = cause.message;
    return std::unexpected(CommandError::internal(command(), cause));
  }

  void emit(log::Level level, std::string_view suffix, const Fields& extra, bool with_started_extra) const;

  app::CommandContext& context_;
  Course course_;
  std::string request_id_;
  Fields ids_;
  Fields started_extra_;
  bool began_ = false;        // the guard passed and the work was handed over
  bool join_failed_ = false;  // ... and the blocking pool could not run it
  std::string join_cause_;
};

// The guard and `body` on a pooled connection, without a call of its own (no
// request id, no events): for the reads one command borrows from another
// family (a session for an invoice, the patient list for a blank search).
// A closure the blocking pool could not run is Internal "[<operation>] ...".
template <class F>
[[nodiscard]] CommandResult<detail::ClosureValue<F>> read_database(app::AppState& state, std::string_view operation,
                                                                   F&& body) {
  using T = detail::ClosureValue<F>;
  auto db = app::require_unlocked_database(state);
  if (!db) return std::unexpected(std::move(db.error()));
  auto joined = util::run_blocking([&]() -> CommandResult<T> { return detail::on_connection(*db, body, false); });
  if (!joined) return std::unexpected(CommandError::internal(operation, joined.error()));
  return std::move(*joined);
}

// A read command in one line: started, guard, `body` on a connection, outcome.
template <class F>
[[nodiscard]] CommandResult<detail::ClosureValue<F>> read_command(app::CommandContext& c, Course course,
                                                                  std::initializer_list<log::Field> ids, F&& body) {
  Call call(c, course, ids);
  return call.finish(call.read(std::forward<F>(body)));
}

// A write command in one line: started, guard, `body` in an IMMEDIATE
// transaction, outcome.
template <class F>
[[nodiscard]] CommandResult<detail::ClosureValue<F>> write_command(app::CommandContext& c, Course course,
                                                                   std::initializer_list<log::Field> ids, F&& body) {
  Call call(c, course, ids);
  return call.finish(call.write(std::forward<F>(body)));
}

}  // namespace tolvarin::commands
