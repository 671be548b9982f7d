#pragma once
// Lets a background worker's stop cut its database work short: while it
// lives, a stop requested on the token makes what the connection is doing
// (a statement, a wait for the write lock) fail at once with SQLITE_INTERRUPT,
// as Connection::interrupt does, instead of the worker finishing it first.
//
//   const db::InterruptOnStop cut_short(conn, stop);
//   ... statements on conn; after a stop they fail, and the worker checks
//   stop.stop_requested() to tell that failure from a real one ...
//
// An interrupt that lands between two statements stays on the connection
// until its next statement starts; on the way out the guard clears such a
// leftover, so that neither the connection's next user (whose first wait for
// the write lock would end at once) nor its last close (whose final
// checkpoint would be skipped, leaving the write-ahead log behind) meets it.
#include <optional>
#include <stop_token>

#include "database/sqlite.h"

namespace tolvarin::db {

class InterruptOnStop {
 public:
  InterruptOnStop(Connection& conn, std::stop_token stop);
  InterruptOnStop(const InterruptOnStop&) = delete;
  InterruptOnStop& operator=(const InterruptOnStop&) = delete;
  ~InterruptOnStop();

 private:
  struct Interrupt {
    const Connection* conn;
    void operator()() const { conn->interrupt(); }
  };
  Connection& conn_;
  std::stop_token stop_;
  std::optional<std::stop_callback<Interrupt>> callback_;
};

}  // namespace tolvarin::db
