#pragma once
// Invoice e-mail jobs: the process-wide map of jobs the interface polls, the
// bookkeeping of every delivery a job attempts, and the job itself, which
// sends its deliveries one after another over one SMTP client with a random
// pause between two of them.
//
// A job takes each session once, and a session is sent by one job at a
// time: the sessions a job is about to send are claimed in the map, and a
// job that meets a session another running job holds leaves it to that job
// (and says so in its warnings). Claims end with their job, so sending a
// session again later takes a new job.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/pool.h"
#include "services/email/sending.h"
#include "services/email/unrecorded.h"
#include "services/invoicing/invoice_settings.h"
#include "util/command_error.h"
#include "util/record.h"

namespace tolvarin::email {

struct EmailDeliveryRecord {
  std::vector<std::int64_t> session_ids;
  std::string status;  // "completed" or "failed"
  std::optional<std::string> recipient;
  std::optional<std::string> error;
  std::string sent_at;
  static constexpr auto describe() {
    using R = EmailDeliveryRecord;
    return json::record<R>("EmailDeliveryRecord", json::member("session_ids", &R::session_ids),
                           json::member("status", &R::status), json::member("recipient", &R::recipient),
                           json::member("error", &R::error), json::member("sent_at", &R::sent_at));
  }
};

struct EmailSendJob {
  std::string job_id;
  std::string status = "running";  // "running", "completed" or "failed"
  std::uint32_t sent = 0;
  std::uint32_t total = 0;
  std::optional<std::string> error;
  std::optional<std::string> recipient;
  std::vector<EmailDeliveryRecord> deliveries;
  // What went wrong without failing the job (the plan, the invoice
  // generation, the bookkeeping, sessions left to another job), as display
  // texts, in the order met.
  std::vector<std::string> warnings;
  static constexpr auto describe() {
    using J = EmailSendJob;
    return json::record<J>("EmailSendJob", json::member("job_id", &J::job_id), json::member("status", &J::status),
                           json::member("sent", &J::sent), json::member("total", &J::total),
                           json::member("error", &J::error), json::member("recipient", &J::recipient),
                           json::member("deliveries", &J::deliveries), json::member("warnings", &J::warnings));
  }
};

struct EmailSendSummary {
  std::uint32_t total = 0;
  std::uint32_t running = 0;
  std::uint32_t completed = 0;
  std::uint32_t failed = 0;
  static constexpr auto describe() {
    using S = EmailSendSummary;
    return json::record<S>("EmailSendSummary", json::member("total", &S::total), json::member("running", &S::running),
                           json::member("completed", &S::completed), json::member("failed", &S::failed));
  }
};

// Jobs are kept until the process ends or the database is locked after they
// ended; the lock
// is held only to copy or change one job.
class EmailJobMap {
 public:
  void insert(EmailSendJob job);
  // Forgets every job that has ended: their recipients and errors are the
  // practice's and must not outlive the unlocked session. A job still running
  // (one the lock did not wait for: it was still generating its invoices,
  // and will fail on the locked database) stays, so that the page can still
  // read how it ended; it is forgotten at the next lock.
  void forget_ended_jobs();
  void update(const std::string& job_id, const std::function<void(EmailSendJob&)>& change);
  [[nodiscard]] std::optional<EmailSendJob> find(const std::string& job_id) const;
  [[nodiscard]] std::vector<EmailSendJob> list() const;  // in order of creation
  [[nodiscard]] EmailSendSummary summary() const;

  // Claims for `job_id` every session of `ids` no other job holds; answers
  // the ones held by another job.
  [[nodiscard]] std::vector<std::int64_t> claim(const std::string& job_id, const std::vector<std::int64_t>& ids);
  void release(const std::string& job_id, const std::vector<std::int64_t>& ids);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, EmailSendJob> jobs_;
  std::map<std::int64_t, std::string> claims_;  // session -> job
};

// The one map of the process, created on first use.
[[nodiscard]] EmailJobMap& email_job_map();

// One event row per session of the delivery and each session's e-mail
// columns ("sent" with the time and recipient, or "failed"). Nothing is
// written for an empty list. One transaction: all rows or none.
[[nodiscard]] CommandResult<void> record_email_delivery(
    db::Connection& conn, const std::vector<std::int64_t>& session_ids, std::string_view job_id,
    std::string_view status, std::string_view sent_at, const std::optional<std::string>& recipient,
    const std::optional<std::string>& error_message, std::uint64_t delivery_group_size);

// The statements of record_email_delivery inside the caller's transaction.
[[nodiscard]] CommandResult<void> insert_delivery_events(
    db::Connection& conn, const std::vector<std::int64_t>& session_ids, std::string_view job_id,
    std::string_view status, std::string_view sent_at, const std::optional<std::string>& recipient,
    const std::optional<std::string>& error_message, std::uint64_t delivery_group_size);

struct EmailJobInputs {
  std::string job_id;
  std::vector<std::int64_t> session_ids;  // as received, repeats kept
  bool include_prior_unsent = false;
  bool auto_generate_missing = false;
  bool single_email_per_patient = false;
};

// What a job needs of the running application.
struct EmailJobEnvironment {
  // The unlocked database, or the guard's refusal.
  std::function<CommandResult<db::PoolHandle>()> database;
  std::function<std::expected<invoicing::InvoiceSettings, std::string>()> settings;
  // Final invoices for these sessions; what fails is the answer.
  std::function<CommandResult<void>(const std::vector<std::int64_t>&)> generate_invoices;
  // The pause between two deliveries (4 to 15 whole seconds, drawn by the job).
  std::function<void(std::chrono::seconds)> pause;
  // The sending session the job belongs to, entered once the job reads its
  // deliveries; its stop cuts the job's transfer off and ends the job before
  // its next delivery, as a delivery refused by the locked database. None:
  // nothing stops the job.
  std::shared_ptr<SendingSession> sending;
  // Keeps, until the next unlock, what the database must learn of a message
  // that left but could not be recorded (empty: nowhere to keep it).
  std::function<std::expected<void, std::string>(const UnrecordedDelivery&)> keep_unrecorded;
};

// Runs the job to its end, keeping its record in `jobs` current. The
// environment goes with the job: once it returns (and its pass of the
// sending session is given back), nothing of the job is held any more, on
// the heap or on this thread's stack.
void run_email_send_job(EmailJobMap& jobs, const EmailJobInputs& inputs, EmailJobEnvironment environment);

}  // namespace tolvarin::email
