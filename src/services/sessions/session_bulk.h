#pragma once
// Changes over a selection of sessions: modality, tariff, payment status and
// the billing reset. Each call is one transaction on its caller's connection
// (a savepoint inside the caller's own): every change of the call is kept, or
// none.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "database/sqlite.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::sessions {

// Counts of list entries (an id listed twice counts twice).
struct BulkUpdateResult {
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;

  bool operator==(const BulkUpdateResult&) const = default;
  static constexpr auto describe() {
    return json::record<BulkUpdateResult>("BulkUpdateResult", json::member("updated", &BulkUpdateResult::updated),
                                          json::member("skipped", &BulkUpdateResult::skipped));
  }
  json::Json to_json() const { return json::encode_described(*this); }
};

inline constexpr std::size_t kMaxBulkSessions = 1000;

// The list checks of the two bulk changes, before the database guard:
// "[session_ids] at least one session id is required", "[session_ids] bulk
// operations are limited to 1000 sessions at a time".
[[nodiscard]] CommandResult<void> check_bulk_session_ids(std::span<const std::int64_t> ids);

// Sets the (checked) modality of every listed session not billed ("invoiced"
// or "paid", which are skipped), with one update-history row each. A listed
// id naming no session is NotFound "session not found: <id>" and nothing of
// the call remains.
[[nodiscard]] CommandResult<BulkUpdateResult> bulk_update_sessions_modality(db::Connection& conn,
                                                                            std::span<const std::int64_t> ids,
                                                                            std::string_view modality,
                                                                            std::string_view now);

// Applies a tariff (or removes it, with nullopt). The tariff is checked
// first (NotFound "tariff not found: <id>", "[tariff_id] tariff must be
// active"). Skipped: billed sessions, sessions with an invoice number or
// invoice document, paid sessions losing their tariff, sessions whose status
// the tariff does not fit (a cancellation tariff fits only "cancelled" and
// "no_show", any other tariff only the other statuses). Changed sessions get
// the tariff's amounts (kept when it is already theirs), billing "pending"
// and one update-history row each. Missing ids as above.
[[nodiscard]] CommandResult<BulkUpdateResult> bulk_update_sessions_tariff(db::Connection& conn,
                                                                          std::span<const std::int64_t> ids,
                                                                          std::optional<std::int64_t> tariff_id,
                                                                          std::string_view now);

// Sets the (checked) payment status of every listed session, in order. A
// missing id is NotFound "session not found: <id>"; "paid" for a session
// without tariff "[tariff_id] a tariff is required to mark a session as
// paid"; either leaves every session of the call unchanged. No history row.
[[nodiscard]] CommandResult<void> update_sessions_payment_status(db::Connection& conn,
                                                                 std::span<const std::int64_t> ids,
                                                                 std::string_view payment_status, std::string_view now);

// Takes back the billing of an invoice that was not issued (issued: e-mail
// status "sent" or billing status "paid"): invoice number and file NULL,
// billing "pending", `updated_at` `now`; everything else kept. The single
// reset refuses an issued invoice ("[billing_status] cannot reset an issued
// invoice (issued)") and an unknown id (NotFound); the bulk reset counts both
// as skipped.
[[nodiscard]] CommandResult<void> reset_session_billing(db::Connection& conn, std::int64_t id, std::string_view now);
[[nodiscard]] CommandResult<BulkUpdateResult> reset_sessions_billing(db::Connection& conn,
                                                                     std::span<const std::int64_t> ids,
                                                                     std::string_view now);

}  // namespace tolvarin::sessions
