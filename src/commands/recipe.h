#pragma once
// The one course every data command follows, written once:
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
//   CommandResult<Tariff> get_tariff(app::CommandContext& c, std::int64_t id) {
//     return read_command(c, kTariffReads, {{"tariff_id", id}},
//                         [&](db::Connection& conn) { return tariffs::get_tariff(conn, id); });
//   }
//
// A command with checks before the guard, or work around the closure, opens
// the call itself:
//
//   Call call(c, kSessionWrites, {{"session_id", input.id}});
//   if (auto r = sessions::check(input); !r) return call.finish<Session>(std::unexpected(r.error()));
//   auto stored = call.write([&](db::Connection& conn) { return sessions::update(conn, input, now); });
//   if (stored) queue_note_changed(c.state, stored->note_id);
//   return call.finish(std::move(stored));
//
// Closures take a db::Connection& and return CommandResult<T> or a plain T.
// They run on another thread while the call waits, so capturing by reference
// is safe.
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/command_table.h"
#include "app/session.h"
#include "database/command_errors.h"
#include "database/handle.h"
#include "database/pool.h"
#include "database/sqlite.h"
#include "util/blocking_pool.h"
#include "util/command_error.h"
#include "util/log.h"

namespace tolvarin::commands {

// How a family's commands report their course.
struct Course {
  std::string_view target;                // the family's log target
  log::Level success = log::Level::Info;  // "succeeded" at this level (Debug for reads)
  bool logged = true;                     // false: no course events at all (hot reads)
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

template <class F>
using ClosureValue = typename Outcome<std::remove_cvref_t<std::invoke_result_t<F&, db::Connection&>>>::value_type;

// Runs the closure and gives its outcome as a CommandResult.
template <class F>
CommandResult<ClosureValue<F>> run_closure(F& body, db::Connection& conn) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&, db::Connection&>>;
  if constexpr (std::is_void_v<R>) {
    body(conn);
    return {};
  } else {
    return Outcome<R>::wrap(body(conn));
  }
}

}  // namespace detail

// One call of a command: its request id and its course events.
class Call {
 public:
  Call(app::CommandContext& c, Course course, std::initializer_list<log::Field> fields = {});
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& request_id() const { return request_id_; }
  std::string_view command() const { return context_.command; }
  app::CommandContext& context() const { return context_; }

  // The unlocked database (path and pool), or the guard's refusal.
  [[nodiscard]] CommandResult<db::DatabaseHandle> database() const {
    return app::require_unlocked_database(context_.state);
  }

  // The guard, then `body` on one pooled connection on the blocking pool.
  template <class F>
  [[nodiscard]] CommandResult<detail::ClosureValue<F>> read(F&& body) const {
    return on_connection(std::forward<F>(body), false);
  }

  // The guard, then `body` on one pooled connection inside BEGIN IMMEDIATE:
  // committed when `body` succeeds, rolled back when it fails.
  template <class F>
  [[nodiscard]] CommandResult<detail::ClosureValue<F>> write(F&& body) const {
    return on_connection(std::forward<F>(body), true);
  }

  // Logs the call's outcome ("succeeded" with `on_success`, or "failed" with
  // the error) and passes it on.
  template <class T>
  CommandResult<T> finish(CommandResult<T> outcome, std::initializer_list<log::Field> on_success = {}) const {
    if (outcome) {
      succeeded(on_success);
    } else {
      failed(outcome.error());
    }
    return outcome;
  }

  void succeeded(std::initializer_list<log::Field> fields = {}) const;
  void failed(const CommandError& error) const;

 private:
  template <class F>
  CommandResult<detail::ClosureValue<F>> on_connection(F&& body, bool write) const {
    using T = detail::ClosureValue<F>;
    auto db = database();
    if (!db) return std::unexpected(std::move(db.error()));
    auto joined = util::run_blocking([&]() -> CommandResult<T> {
      auto conn = db::pooled_connection(*db);
      if (!conn) return std::unexpected(db::command_error(conn.error()));
      if (!write) return detail::run_closure(body, conn->get());
      auto tx = conn->get().transaction(db::TransactionMode::Immediate);
      if (!tx) return std::unexpected(db::command_error(tx.error()));
      auto result = detail::run_closure(body, conn->get());
      if (!result) return result;  // the transaction rolls back as it goes
      if (auto committed = tx->commit(); !committed) return std::unexpected(db::command_error(committed.error()));
      return result;
    });
    if (!joined) return std::unexpected(CommandError::internal(command(), joined.error()));
    return std::move(*joined);
  }

  void emit(log::Level level, std::string_view suffix, std::initializer_list<log::Field> extra) const;

  app::CommandContext& context_;
  Course course_;
  std::string request_id_;
  std::vector<log::Field> fields_;
};

// A read command in one line: started, guard, `body` on a connection, outcome.
template <class F>
[[nodiscard]] CommandResult<detail::ClosureValue<F>> read_command(app::CommandContext& c, Course course,
                                                                  std::initializer_list<log::Field> fields, F&& body) {
  const Call call(c, course, fields);
  return call.finish(call.read(std::forward<F>(body)));
}

// A write command in one line: started, guard, `body` in an IMMEDIATE
// transaction, outcome.
template <class F>
[[nodiscard]] CommandResult<detail::ClosureValue<F>> write_command(app::CommandContext& c, Course course,
                                                                   std::initializer_list<log::Field> fields, F&& body) {
  const Call call(c, course, fields);
  return call.finish(call.write(std::forward<F>(body)));
}

}  // namespace tolvarin::commands
