#include "services/email/jobs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include "database/command_errors.h"
#include "services/email/delivery.h"
#include "services/email/plan.h"
#include "services/email/smtp.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/time_format.h"
#include "util/worker_step.h"

namespace tolvarin::email {
namespace {

void append_unless_present(std::vector<std::int64_t>& list, std::int64_t id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

struct Delivery {
  std::vector<DeliveryInvoice> invoices;  // the lead first
  LeadSession lead;                       // read once, when the deliveries are built
};

// A few tries for bookkeeping that must not be lost: a busy database
// usually frees itself within a moment.
template <class F>
CommandResult<void> with_retries(F&& attempt) {
  CommandResult<void> result = attempt();
  for (int i = 0; i < 2 && !result; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    result = attempt();
  }
  return result;
}

CommandResult<void> on_pooled(const EmailJobEnvironment& env,
                              const std::function<CommandResult<void>(db::Connection&)>& f) {
  auto db = env.database();
  if (!db) return std::unexpected(std::move(db.error()));
  auto conn = db::pooled_connection(*db);
  if (!conn) return std::unexpected(db::command_error(conn.error()));
  return f(conn->get());
}

std::chrono::seconds random_pause() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::chrono::seconds(std::uniform_int_distribution<int>(4, 15)(generator));
}

}  // namespace

void EmailJobMap::insert(EmailSendJob job) {
  std::lock_guard lock(mutex_);
  const std::string id = job.job_id;
  if (jobs_.emplace(id, std::move(job)).second) order_.push_back(id);
}

void EmailJobMap::forget_ended_jobs() {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [](const auto& entry) { return entry.second.status != "running"; });
  std::erase_if(order_, [&](const std::string& id) { return !jobs_.contains(id); });
}

void EmailJobMap::update(const std::string& job_id, const std::function<void(EmailSendJob&)>& change) {
  std::lock_guard lock(mutex_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) change(it->second);
}

std::optional<EmailSendJob> EmailJobMap::find(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) return it->second;
  return std::nullopt;
}

std::vector<EmailSendJob> EmailJobMap::list() const {
  std::lock_guard lock(mutex_);
  std::vector<EmailSendJob> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(jobs_.at(id));
  return out;
}

EmailSendSummary EmailJobMap::summary() const {
  std::lock_guard lock(mutex_);
  EmailSendSummary s;
  s.total = static_cast<std::uint32_t>(jobs_.size());
  for (const auto& [id, job] : jobs_) {
    if (job.status == "running") ++s.running;
    if (job.status == "completed") ++s.completed;
    if (job.status == "failed") ++s.failed;
  }
  return s;
}

std::vector<std::int64_t> EmailJobMap::claim(const std::string& job_id, const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> held_elsewhere;
  for (const auto id : ids) {
    auto [it, added] = claims_.try_emplace(id, job_id);
    if (!added && it->second != job_id) held_elsewhere.push_back(id);
  }
  return held_elsewhere;
}

void EmailJobMap::release(const std::string& job_id, const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto id : ids) {
    if (auto it = claims_.find(id); it != claims_.end() && it->second == job_id) claims_.erase(it);
  }
}

EmailJobMap& email_job_map() {
  static EmailJobMap map;
  return map;
}

CommandResult<void> insert_delivery_events(db::Connection& conn, const std::vector<std::int64_t>& session_ids,
                                           std::string_view job_id, std::string_view status, std::string_view sent_at,
                                           const std::optional<std::string>& recipient,
                                           const std::optional<std::string>& error_message,
                                           std::uint64_t delivery_group_size) {
  for (const auto id : session_ids) {
    auto inserted = conn.execute(
        "INSERT INTO session_email_delivery_event (\n                session_id,\n                job_id,\n"
        "                delivery_status,\n                recipient,\n                error_message,\n"
        "                sent_at,\n                delivery_group_size,\n                created_at\n"
        "             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {id, job_id, status, recipient, error_message, sent_at, static_cast<long long>(delivery_group_size), sent_at});
    if (!inserted) return std::unexpected(db::command_error(inserted.error()));
    db::SqlResult<std::int64_t> updated = 0;
    if (status == "failed") {
      updated = conn.execute(
          "UPDATE session\n                 SET email_status = 'failed'\n                 WHERE id = ?1", {id});
    } else if (status == "completed") {
      updated = conn.execute(
          "UPDATE session\n                 SET email_status = 'sent',\n                     email_sent_at = ?1,\n"
          "                     email_recipient = COALESCE(?2, email_recipient)\n                 WHERE id = ?3",
          {sent_at, recipient, id});
    }
    if (!updated) return std::unexpected(db::command_error(updated.error()));
  }
  return {};
}

CommandResult<void> record_email_delivery(db::Connection& conn, const std::vector<std::int64_t>& session_ids,
                                          std::string_view job_id, std::string_view status, std::string_view sent_at,
                                          const std::optional<std::string>& recipient,
                                          const std::optional<std::string>& error_message,
                                          std::uint64_t delivery_group_size) {
  if (session_ids.empty()) return {};
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db::command_error(tx.error()));
  if (auto written = insert_delivery_events(conn, session_ids, job_id, status, sent_at, recipient, error_message,
                                            delivery_group_size);
      !written) {
    return written;
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(db::command_error(committed.error()));
  return {};
}

namespace {

// What the database must learn of one attempted delivery.
struct Booking {
  std::vector<std::int64_t> session_ids;
  bool sent = false;
  std::string mark_sent_at;  // when the server took it (sent only)
  std::string recipient;     // where it went (sent only)
  EmailDeliveryRecord record;
};

// Writes the bookings of one job in order on a thread of its own, so that
// the next delivery is prepared and sent while the database commits; the
// bookings that queue up meanwhile share one transaction. A group that fails
// is written again booking by booking (with retries), so one booking that
// cannot be written never takes the others with it.
class Bookkeeper {
 public:
  static constexpr std::chrono::milliseconds kWriteInterval{100};

  Bookkeeper(EmailJobMap& jobs, std::string job_id, const EmailJobEnvironment& env)
      : jobs_(jobs), job_id_(std::move(job_id)), env_(env), thread_([this] {
          loop();
          // The rows it bound (recipients, errors) leave nothing on its stack.
          util::scrub_stack();
        }) {}
  ~Bookkeeper() { finish(); }

  void add(Booking booking) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(booking));
    }
    wake_.notify_one();
  }

  // Waits until every booking is written.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    while (true) {
      std::vector<Booking> group;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // While the job sends, bookings are written at most every
        // kWriteInterval: each write waits for the disk, and a flush of
        // the disk for every message or two slows the sending beside it.
        wake_.wait_until(lock, last_write_ + kWriteInterval, [&] { return closing_; });
        group.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
      }
      const bool group_written = write(group);
      last_write_ = std::chrono::steady_clock::now();
      if (group_written) continue;
      for (const auto& booking : group) {
        const std::vector<Booking> one{booking};
        if (auto written = with_retries([&] { return write_all(one); }); !written) report(booking, written.error());
      }
    }
  }

  bool write(const std::vector<Booking>& group) { return write_all(group).has_value(); }

  CommandResult<void> write_all(const std::vector<Booking>& group) {
    return on_pooled(env_, [&](db::Connection& conn) -> CommandResult<void> {
      auto tx = conn.transaction(db::TransactionMode::Immediate);
      if (!tx) return std::unexpected(db::command_error(tx.error()));
      for (const auto& b : group) {
        if (b.sent) {
          if (auto marked = mark_sessions_delivered(conn, b.session_ids, b.mark_sent_at, b.recipient); !marked) {
            return marked;
          }
        }
        const auto& r = b.record;
        if (auto written = insert_delivery_events(conn, b.session_ids, job_id_, r.status, r.sent_at, r.recipient,
                                                  r.error, b.session_ids.size());
            !written) {
          return written;
        }
      }
      if (auto committed = tx->commit(); !committed) return std::unexpected(db::command_error(committed.error()));
      return {};
    });
  }

  // A sent e-mail that could not be recorded stays sent: it is not to be
  // sent again, and the job says so. What the database must learn of it is
  // kept for the next unlock.
  void report(const Booking& booking, const CommandError& error) {
    std::string text = booking.sent ? std::string(kSentNotRecorded) : std::string("delivery_not_recorded");
    text += ": " + error.display();
    jobs_.update(job_id_, [&](EmailSendJob& j) { j.warnings.push_back(std::move(text)); });
    if (!booking.sent || !env_.keep_unrecorded) return;
    const UnrecordedDelivery kept{booking.session_ids, booking.mark_sent_at, booking.recipient, job_id_,
                                  booking.record.sent_at};
    if (auto stored = env_.keep_unrecorded(kept); !stored) {
      log::error("email", "sent e-mail's bookkeeping could not be kept", {{"error", log::display(stored.error())}});
    }
  }

  EmailJobMap& jobs_;
  std::string job_id_;
  const EmailJobEnvironment& env_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Booking> queue_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
  std::thread thread_;
};

class JobRun {
 public:
  JobRun(EmailJobMap& jobs, const EmailJobInputs& inputs, const EmailJobEnvironment& env,
         std::optional<SendingSession::Pass>& pass)
      : jobs_(jobs), in_(inputs), env_(env), pass_(pass), bookkeeper_(jobs, inputs.job_id, env) {}

  ~JobRun() {
    bookkeeper_.finish();
    jobs_.release(in_.job_id, claimed_);
    if (settings_) util::secure_wipe(settings_->smtp_password);
  }

  void run() {
    // Each session once: a session given twice is one invoice to send.
    std::vector<std::int64_t> list;
    for (const auto id : in_.session_ids) append_unless_present(list, id);
    std::vector<std::int64_t> missing;
    if (in_.include_prior_unsent || in_.auto_generate_missing) widen(list, missing);
    if (in_.auto_generate_missing) generate(list, missing);
    for (const auto id : jobs_.claim(in_.job_id, list)) {
      warn("Validation error: [session_ids] session " + std::to_string(id) + " is already being sent by another job");
      list.erase(std::remove(list.begin(), list.end(), id), list.end());
    }
    claimed_ = list;
    // From here on the job holds the practice's data and, soon, the SMTP
    // password: the lock waits for it to end.
    if (env_.sending) {
      if (auto entered = SendingSession::enter(env_.sending)) pass_.emplace(std::move(*entered));
      if (!pass_) {
        fail_job(locked().display());
        return;
      }
    }
    auto deliveries = build(list);
    if (!deliveries) {
      fail_job(deliveries.error().display());
      return;
    }
    jobs_.update(in_.job_id, [&](EmailSendJob& j) { j.total = static_cast<std::uint32_t>(deliveries->size()); });
    for (std::size_t i = 0; i < deliveries->size(); ++i) {
      if (!deliver((*deliveries)[i])) return;
      if (i + 1 < deliveries->size()) env_.pause(random_pause());
    }
    // Completed once the database knows of every delivery.
    bookkeeper_.finish();
    jobs_.update(in_.job_id, [&](EmailSendJob& j) {
      j.status = "completed";
      j.sent = sent_;
    });
  }

 private:
  void warn(std::string text) {
    jobs_.update(in_.job_id, [&](EmailSendJob& j) { j.warnings.push_back(std::move(text)); });
  }
  // What a delivery meets once the database is being locked: the guard's
  // refusal, as any step that needs the unlocked database would.
  static CommandError locked() { return CommandError::unauthorized("require_unlocked_database"); }
  bool stopping() const { return env_.sending && env_.sending->stopped(); }

  void fail_job(std::string text) {
    jobs_.update(in_.job_id, [&](EmailSendJob& j) {
      j.status = "failed";
      j.error = std::move(text);
    });
  }

  // The prior unsent invoices join the list; the prior missing ones are to
  // be generated (and then sent too).
  void widen(std::vector<std::int64_t>& list, std::vector<std::int64_t>& missing) {
    CommandResult<EmailSendPlan> plan = std::unexpected(CommandError(CommandError::Kind::Internal, ""));
    auto read = on_pooled(env_, [&](db::Connection& conn) -> CommandResult<void> {
      plan = compute_email_send_plan(conn, list);
      if (!plan) return std::unexpected(plan.error());
      return {};
    });
    if (!read) {
      warn(read.error().display());
      return;
    }
    for (const auto& patient : plan->patients) {
      if (in_.include_prior_unsent) {
        for (const auto id : patient.prior_unsent_invoice_ids) append_unless_present(list, id);
      }
      if (in_.auto_generate_missing) {
        for (const auto id : patient.prior_missing_invoice_ids) append_unless_present(missing, id);
      }
    }
  }

  void generate(std::vector<std::int64_t>& list, const std::vector<std::int64_t>& missing) {
    std::vector<std::int64_t> to_generate;
    auto read = on_pooled(env_, [&](db::Connection& conn) -> CommandResult<void> {
      for (const auto id : list) {
        auto billing = conn.query_value<std::string>(
            "SELECT COALESCE(billing_status, 'pending') FROM session WHERE id = ?1", {id});
        if (!billing) return std::unexpected(db::command_error(billing.error()));
        if (*billing != "paid" && *billing != "invoiced") to_generate.push_back(id);
      }
      return {};
    });
    if (!read) {
      warn(read.error().display());
      to_generate.clear();
    }
    for (const auto id : missing) append_unless_present(to_generate, id);
    if (!to_generate.empty()) {
      if (auto made = env_.generate_invoices(to_generate); !made) warn(made.error().display());
    }
    // The practitioner chose to generate these invoices and include them.
    for (const auto id : missing) append_unless_present(list, id);
  }

  // The deliveries, with everything they read of their sessions: each
  // session is read here once, not again as its e-mail is made.
  CommandResult<std::vector<Delivery>> build(const std::vector<std::int64_t>& list) {
    std::vector<Delivery> out;
    auto read = on_pooled(env_, [&](db::Connection& conn) -> CommandResult<void> {
      std::map<std::int64_t, std::size_t> group_of_patient;
      for (const auto id : list) {
        std::optional<std::int64_t> patient;
        if (in_.single_email_per_patient) {
          auto p = conn.query_value<std::int64_t>("SELECT patient_id FROM session WHERE id = ?1", {id});
          if (!p) return std::unexpected(db::command_error(p.error()));
          patient = *p;
        }
        const bool leads = !patient || !group_of_patient.contains(*patient);
        if (!leads) {
          auto source = read_delivery_source(conn, id);
          if (!source) return std::unexpected(std::move(source.error()));
          out[group_of_patient.at(*patient)].invoices.push_back({source->invoice_file_path, id});
          continue;
        }
        auto lead = read_lead_session(conn, id);
        if (!lead) return std::unexpected(std::move(lead.error()));
        if (patient) group_of_patient.emplace(*patient, out.size());
        out.push_back({{{lead->source.invoice_file_path, id}}, std::move(*lead)});
      }
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
  }

  // One delivery: prepared, sent, its sessions marked, the attempt recorded
  // in the job and in the database. False when it failed (the job ends).
  bool deliver(const Delivery& delivery) {
    std::vector<std::int64_t> ids;
    for (const auto& invoice : delivery.invoices) ids.push_back(invoice.session_id);
    std::optional<std::string> recipient;
    std::string mark_sent_at;
    std::string sent_recipient;
    // Once the lock has begun, no delivery starts.
    const bool attempted = !stopping();
    auto outcome = [&]() -> CommandResult<void> {
      if (!attempted) return std::unexpected(locked());
      const auto* settings = job_settings();
      if (!settings) return std::unexpected(CommandError::internal("get_invoice_settings", settings_error_));
      auto prepared = prepare_invoice_delivery(delivery.lead, *settings,
                                               {delivery.invoices.front().session_id, delivery.invoices, {}, {}, {}},
                                               util::current_clock()->now(), recipient);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      // One client for the whole job: its connection carries every message
      // the server lets it carry, and is opened again when the server ends it.
      if (!client_) client_ = std::make_unique<SmtpClient>(prepared->transport, env_.sending);
      util::secure_wipe(prepared->transport.password);
      if (auto sent = client_->send(prepared->message); !sent) {
        if (client_->stopped()) return std::unexpected(locked());
        return std::unexpected(CommandError::internal("send_email_smtp", sent.error()));
      }
      mark_sent_at = util::format_rfc3339_utc_offset(util::current_clock()->now());
      sent_recipient = prepared->recipient;
      return {};
    }();
    const std::string now = util::format_rfc3339_utc_offset(util::current_clock()->now());
    EmailDeliveryRecord record{ids, outcome ? "completed" : "failed", recipient,
                               outcome ? std::nullopt : std::optional(outcome.error().display()), now};
    Booking booking{ids, outcome.has_value(), std::move(mark_sent_at), std::move(sent_recipient), record};
    if (outcome) {
      ++sent_;
    } else {
      // The job ends here: it reads "failed" once the database knows why
      // (a delivery never attempted has nothing for it to learn).
      if (attempted) bookkeeper_.add(std::move(booking));
      bookkeeper_.finish();
    }
    jobs_.update(in_.job_id, [&](EmailSendJob& j) {
      if (outcome) {
        j.sent = sent_;
        j.recipient = recipient;
      } else {
        j.status = "failed";
        j.error = record.error;
      }
      j.deliveries.push_back(record);
    });
    // The message has left: the database learns of it on the bookkeeper's
    // thread while the next delivery goes.
    if (outcome) bookkeeper_.add(std::move(booking));
    return outcome.has_value();
  }

  // The settings are read once, when the first delivery needs them: a job
  // is one sending operation, and the same for all its messages.
  const invoicing::InvoiceSettings* job_settings() {
    if (!settings_ && settings_error_.empty()) {
      auto loaded = env_.settings();
      if (loaded) {
        settings_ = std::move(*loaded);
      } else {
        settings_error_ = std::move(loaded.error());
      }
    }
    return settings_ ? &*settings_ : nullptr;
  }

  EmailJobMap& jobs_;
  const EmailJobInputs& in_;
  const EmailJobEnvironment& env_;
  std::optional<SendingSession::Pass>& pass_;
  std::optional<invoicing::InvoiceSettings> settings_;
  std::string settings_error_;
  std::vector<std::int64_t> claimed_;
  std::unique_ptr<SmtpClient> client_;
  std::uint32_t sent_ = 0;
  Bookkeeper bookkeeper_;
};

}  // namespace

void run_email_send_job(EmailJobMap& jobs, const EmailJobInputs& inputs, EmailJobEnvironment environment) {
  std::optional<SendingSession::Pass> pass;
  // A job that throws ends as failed (its sessions released by the run's
  // end) rather than ending the process or seeming to run forever.
  if (!util::run_worker_step("email", [&] { JobRun(jobs, inputs, environment, pass).run(); })) {
    const std::string text =
        CommandError::internal("email_send_job", "the job stopped on an unexpected failure").display();
    jobs.update(inputs.job_id, [&](EmailSendJob& j) {
      if (j.status != "running") return;
      j.status = "failed";
      j.error = text;
    });
  }
  // What the job held goes before its pass does: its environment, then what
  // its work left on this thread's stack.
  environment = {};
  util::scrub_stack();
}

}  // namespace tolvarin::email
