/*
 * Runs the e-mail commands: it probes the SMTP server, sends one invoice or one free message
 * directly, plans and previews sends, and starts invoice jobs on a detached thread that callers
 * follow by job id. The probe and the direct sends enter the current sending session first and
 * hold that pass until they return; a job gets the session through its environment. The direct
 * paths wipe their copies of the password on leaving scope. An invoice e-mail that left but could
 * not be marked in the database is kept in a side store, from which
 * record_deliveries_kept_while_locked later feeds it back.
 */
#include "commands/email.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/invoice_generation.h"
#include "commands/invoice_settings.h"
#include "commands/recipe.h"
#include "database/pool.h"
#include "database/side_files.h"
#include "runtime/session.h"
#include "services/email/delivery.h"
#include "services/email/jobs.h"
#include "services/email/message.h"
#include "services/email/plan.h"
#include "services/email/sending.h"
#include "services/email/smtp.h"
#include "services/email/unrecorded.h"
#include "util/random.h"
#include "util/secret.h"
#include "util/time_format.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace {

using email::SendInvoiceEmailResult;
using invoicing::InvoiceSettings;

constexpr Course kEmail{"email"};
// Log target of the free patient e-mail. Its start, timeout, failure and success events share a
// request id, so the lines of one attempt can be matched.
constexpr std::string_view kPatientEmailTarget = "patient_email";
constexpr std::string_view kSingleEmailPerPatient = "single_email_per_patient";
// An upper bound, not a replacement: a transport limit of 60 s is cut to 30 s, while one of 10 s
// stays at 10 s.
constexpr std::chrono::seconds kPatientEmailLimit{30};

// Guards `pause_hook`, which the job threads read while set_email_delivery_pause may be replacing
// it.
std::mutex pause_mutex;
std::function<void(std::chrono::seconds)> pause_hook;

// Ends early when the sending session stops (the lock): the job then ends
// before its next delivery.
void pause_between_deliveries(const email::SendingSession& sending, std::chrono::seconds s) {
  // The hook is copied under the mutex and called after its release. Otherwise a long pause would
  // block set_email_delivery_pause, and a hook that called it would deadlock.
  std::function<void(std::chrono::seconds)> pause;
  {
    std::lock_guard lock(pause_mutex);
    pause = pause_hook;
  }
  // With no hook set, the wait is the session's own, which a stop can cut short; a hook decides
  // for itself how long it takes.
  if (pause) {
    pause(s);
  } else {
    (void)sending.wait_for_stop(s);
  }
}

// What cannot run any more once the lock has begun: the refusal of the
// database's guard, as for any step that needs the unlocked database.
CommandError locked() { return CommandError::unauthorized("require_unlocked_database"); }

// Where an e-mail that left keeps its bookkeeping should it not reach the
// database: beside the open database, sealed under a key of its own. Opened
// when needed (the key is not held while the message is on its way); null
// while the database is locked.
std::shared_ptr<const email::UnrecordedDeliveries> unrecorded_deliveries(app::AppState& state) {
  std::filesystem::path db_path;
  std::optional<util::Key32> master_key;
  {
    // Path and key are copied together under one guard, so they belong to the same open database.
    // The guard is released before the store is opened, which keeps file work out of the database
    // lock.
    auto guard = state.database.lock();
    if (!guard->has_value()) return nullptr;
    db_path = (*guard)->path;
    master_key = (*guard)->master_key;
  }
  // A store that cannot be opened gives the same null as a locked database, with a warning in the
  // log. Callers therefore handle one case: there is nowhere to keep or read bookkeeping.
  auto opened = email::UnrecordedDeliveries::open(db::unrecorded_email_dir(db_path), *master_key);
  if (!opened) {
    log::warn("email", "no place to keep unrecorded e-mail bookkeeping", {{"error", log::display(opened.error())}});
    return nullptr;
  }
  return std::make_shared<const email::UnrecordedDeliveries>(std::move(*opened));
}

struct SmtpTestResult {
  std::string status;
  std::optional<std::string> detail;
  static constexpr auto describe() {
    return json::record<SmtpTestResult>("SmtpTestResult", json::member("status", &SmtpTestResult::status),
                                        json::member("detail", &SmtpTestResult::detail));
  }
};

// Holds a reference, so it must be declared after the string it wipes: locals are destroyed in
// reverse order, and the wipe then runs while the string still exists. This covers the early
// returns too.
struct WipeOnExit {
  std::string& secret;
  ~WipeOnExit() { util::secure_wipe(secret); }
};

// Runs `use` with the SMTP settings and the transport they describe, once
// both are known to be usable (configured, transport built); both copies of
// the password are wiped when it returns, whatever it answers.
template <class F>
std::invoke_result_t<F, const InvoiceSettings&, email::SmtpTransport&> with_smtp_transport(app::AppState& state,
                                                                                           F&& use) {
  using Result = std::invoke_result_t<F, const InvoiceSettings&, email::SmtpTransport&>;
  // Each failure here is built in place as the error of the result type of `use`, so `use` has to
  // return an expected whose error can be made from a CommandError.
  auto settings = settings_for_invoices(state);
  if (!settings) return Result(std::unexpect, std::move(settings.error()));
  WipeOnExit wipe{settings->smtp_password};
  if (!email::is_smtp_configured(*settings)) return Result(std::unexpect, email::smtp_not_configured());
  auto transport = email::build_smtp_transport(*settings);
  if (!transport) return Result(std::unexpect, std::move(transport.error()));
  WipeOnExit wipe_transport{transport->password};
  // The settings are passed as const, but the transport is not: send_patient_email lowers its time
  // limit before connecting.
  return std::forward<F>(use)(std::as_const(*settings), *transport);
}

CommandResult<SmtpTestResult> test_smtp_connection(app::CommandContext& c) {
  Call call(c, kEmail);
  const auto sending = email::current_sending_session();
  // The pass lives until the function returns, so it outlasts the settings and transport that
  // with_smtp_transport creates and wipes inside it.
  const auto pass = email::SendingSession::enter(sending);
  if (!pass) return call.finish(CommandResult<SmtpTestResult>(std::unexpect, locked()));
  auto r = with_smtp_transport(
      c.state, [&](const InvoiceSettings&, email::SmtpTransport& transport) -> CommandResult<SmtpTestResult> {
        // The probe runs through `call.blocking` because it waits on the network. Its error text
        // is turned into a CommandError inside the closure, so both layers report the same error
        // type.
        auto probed = call.blocking([&]() -> CommandResult<void> {
          email::SmtpClient client(transport, sending);
          if (auto ok = client.probe(); !ok) {
            return std::unexpected(CommandError::internal("smtp_test_connection", ok.error()));
          }
          return {};
        });
        if (!probed) return std::unexpected(std::move(probed.error()));
        return SmtpTestResult{"ok", "smtp connection tested via direct transport"};
      });
  return call.finish(std::move(r));
}

CommandResult<SendInvoiceEmailResult> send_invoice_email(app::CommandContext& c, std::int64_t session_id,
                                                         std::optional<std::string> to,
                                                         std::optional<std::string> subject,
                                                         std::optional<std::string> body) {
  Call call(c, kEmail, {{"session_id", session_id}});
  // The lock waits for this e-mail and everything it read to be gone.
  const auto sending = email::current_sending_session();
  const auto pass = email::SendingSession::enter(sending);
  // The steps sit in a lambda so that an early return from any of them still passes through
  // `call.finish` below. It also destroys the settings, the prepared message and their wipes
  // before `pass` is released.
  auto r = [&]() -> CommandResult<SendInvoiceEmailResult> {
    if (!pass) return std::unexpected(locked());
    // The database is read in two short steps, source first and delivery second, with the settings
    // loaded between them. Neither read is open while the SMTP exchange runs.
    auto source = call.read([&](db::Connection& conn) { return email::read_delivery_source(conn, session_id); });
    if (!source) return std::unexpected(std::move(source.error()));
    auto settings = settings_for_invoices(c.state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    WipeOnExit wipe{settings->smtp_password};
    std::optional<std::string> recipient;
    const email::DeliveryRequest request{session_id, {{source->invoice_file_path, session_id}}, to, subject, body};
    auto prepared = call.read([&](db::Connection& conn) {
      return email::prepare_invoice_delivery(conn, *settings, request, util::current_clock()->now(), recipient);
    });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    WipeOnExit wipe_transport{prepared->transport.password};
    auto sent = call.blocking([&]() -> CommandResult<void> {
      email::SmtpClient client(prepared->transport, sending);
      if (auto ok = client.send(prepared->message); !ok) {
        // A send cut off by the lock is answered like a refused start and not as an SMTP failure,
        // so the caller sees one error for the locked database.
        if (client.stopped()) return std::unexpected(locked());
        return std::unexpected(CommandError::internal("send_email_smtp", ok.error()));
      }
      return {};
    });
    if (!sent) return std::unexpected(std::move(sent.error()));
    SendInvoiceEmailResult result;
    // The time is taken once, after the send. The answer, the mark in the database and the kept
    // record all use this value, so they agree even if marking succeeds on a later attempt.
    result.sent_at = util::format_rfc3339_utc_offset(util::current_clock()->now());
    result.recipient = prepared->recipient;
    // The message has left: a failure to mark the session must not make the
    // practitioner send it again, so it is tried again and then reported as
    // a warning of a sent e-mail.
    CommandResult<void> marked = std::unexpected(CommandError(CommandError::Kind::Internal, ""));
    // `marked` starts as an error so that the loop is entered. There are at most three attempts,
    // with a 250 ms sleep before the second and third, so the sleeps add up to 500 ms at worst; a
    // success ends the loop at once.
    for (int attempt = 0; attempt < 3 && !marked; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      marked = call.read([&](db::Connection& conn) {
        return email::mark_delivered(conn, prepared->session_ids, *result.sent_at, prepared->recipient);
      });
    }
    if (!marked) {
      log::error("email", "invoice email sent but not recorded",
                 {{"session_id", session_id}, {"error", log::display(log::outside(marked.error().display()))}});
      // From here on the command still answers with a result: the warning is the caller's sign
      // that the mail went out but its record did not.
      result.warnings.emplace_back(email::kSentNotRecorded);
      // The next unlock records it.
      if (const auto unrecorded = unrecorded_deliveries(c.state)) {
        if (auto kept = unrecorded->keep({prepared->session_ids, *result.sent_at, prepared->recipient}); !kept) {
          log::error("email", "sent e-mail's bookkeeping could not be kept", {{"error", log::display(kept.error())}});
        }
      }
    }
    log::info("email", "invoice email sent", {{"session_id", session_id}});
    return result;
  }();
  return call.finish(std::move(r));
}

CommandResult<email::EmailSendPlan> analyze_email_send_plan(app::CommandContext& c, std::vector<std::int64_t> ids) {
  // An empty selection gives an empty plan without touching the database, so it succeeds even
  // while locked. The enqueue and preview commands refuse the same input.
  if (ids.empty()) return email::EmailSendPlan{};
  return read_database(c.state, "analyze_email_send_plan",
                       [&](db::Connection& conn) { return email::compute_email_send_plan(conn, ids); });
}

// Builds what a job needs as functions over shared pointers. The job's thread outlives the
// command, so nothing here may refer to the command's context. Database and settings are asked for
// when the job calls, which lets a lock that came after enqueueing be noticed.
email::EmailJobEnvironment job_environment(const std::shared_ptr<app::AppState>& state,
                                           const std::shared_ptr<app::AppHandle>& app) {
  email::EmailJobEnvironment env;
  env.database = [state] { return app::require_unlocked_database(*state); };
  env.settings = [state] { return load_invoice_settings(*state); };
  env.generate_invoices = [state, app](const std::vector<std::int64_t>& ids) -> CommandResult<void> {
    // `args` is an empty object that merely fills the context, since the ids are passed directly.
    // It must outlive the call along with the context.
    const json::Args args("generate_invoices", app::Json::object());
    app::CommandContext context{"generate_invoices", *state, *app, args, state, app};
    auto made = generate_final_invoices(context, ids);
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
  };
  // The session is taken once, on the enqueueing thread. The job and its pauses therefore use the
  // same one, and the closure below keeps its own handle to it.
  env.sending = email::current_sending_session();
  env.pause = [sending = env.sending](std::chrono::seconds s) { pause_between_deliveries(*sending, s); };
  env.keep_unrecorded = [state](const email::UnrecordedDelivery& delivery) -> std::expected<void, std::string> {
    // The store is opened afresh for each record, so the job does not hold the database key
    // between deliveries.
    const auto unrecorded = unrecorded_deliveries(*state);
    if (!unrecorded) return std::unexpected("the database is locked");
    return unrecorded->keep(delivery);
  };
  return env;
}

CommandResult<std::string> enqueue_send_invoice_email(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                      std::optional<std::string> send_mode,
                                                      std::optional<bool> include_prior_unsent,
                                                      std::optional<bool> auto_generate_missing) {
  if (ids.empty()) return std::unexpected(CommandError::validation("session_ids", "no_session_selected"));
  email::EmailJobInputs inputs;
  inputs.job_id = util::uuid_v4();
  inputs.session_ids = std::move(ids);
  // Any other text, and a missing mode, compares unequal and gives false; an unknown mode is not
  // an error.
  inputs.single_email_per_patient = send_mode == kSingleEmailPerPatient;
  inputs.include_prior_unsent = include_prior_unsent.value_or(false);
  inputs.auto_generate_missing = auto_generate_missing.value_or(false);
  email::EmailSendJob job;
  job.job_id = inputs.job_id;
  // Counts the selected sessions, not the e-mails: for the ids 4, 7 and 9 the total starts at 3,
  // even if one message is to cover them all.
  job.total = static_cast<std::uint32_t>(inputs.session_ids.size());
  // The job enters the map before its thread starts. That way the thread finds its entry, and a
  // status query with the returned id cannot arrive too early.
  email::email_job_map().insert(std::move(job));
  // `inputs` is copied because its job id is still needed for the answer below. The closure is
  // mutable so that the environment can be moved out of it.
  std::thread([inputs, env = job_environment(c.state_share, c.app_share)]() mutable {
    email::run_email_send_job(email::email_job_map(), inputs, std::move(env));
  }).detach();
  return inputs.job_id;
}

CommandResult<email::EmailSendJob> get_email_send_job_status(app::CommandContext&, std::string job_id) {
  auto job = email::email_job_map().find(job_id);
  if (!job) return std::unexpected(CommandError::validation("job_id", "email_job_not_found"));
  return std::move(*job);
}

CommandResult<email::EmailSendPreview> preview_email_send_for_patient(app::CommandContext& c, std::int64_t patient_id,
                                                                      std::vector<std::int64_t> ids,
                                                                      std::optional<bool> include_prior_unsent,
                                                                      std::optional<bool> auto_generate_missing,
                                                                      std::optional<std::string> send_mode) {
  if (ids.empty()) {
    return std::unexpected(CommandError::validation("session_ids", "no_session_selected_for_patient"));
  }
  auto settings = settings_for_invoices(c.state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A preview does not connect, so the password goes before the database is even read.
  util::secure_wipe(settings->smtp_password);
  const email::PreviewRequest request{patient_id, std::move(ids), include_prior_unsent.value_or(false),
                                      auto_generate_missing.value_or(false), send_mode == kSingleEmailPerPatient};
  return read_database(c.state, "preview_email_send_for_patient", [&](db::Connection& conn) {
    return email::preview_patient_email(conn, *settings, request, util::current_clock()->now());
  });
}

CommandResult<void> send_patient_email(app::CommandContext& c, std::int64_t patient_id, std::string subject,
                                       std::string body) {
  const std::string request_id = util::uuid_v4();
  log::info(kPatientEmailTarget, "send_patient_email started",
            {{"request_id", request_id}, {"patient_id", patient_id}});
  // The patient is looked up before the texts are checked, so an unknown patient is reported even
  // when the subject is empty too. COALESCE turns a missing address into an empty text, which
  // fails further down as a missing e-mail, whereas a deleted patient is not found at all.
  auto address = read_database(c.state, "send_patient_email", [&](db::Connection& conn) -> CommandResult<std::string> {
    auto found = conn.query_optional("SELECT COALESCE(email, '') FROM patient WHERE id = ?1 AND deleted_at IS NULL",
                                     {patient_id}, [](const db::Row& r) { return r.get<std::string>(0); });
    if (!found || !*found) return std::unexpected(CommandError::not_found("patient", patient_id));
    return std::move(**found);
  });
  if (!address) return std::unexpected(std::move(address.error()));
  if (util::trim_white_space(subject).empty()) {
    return std::unexpected(CommandError::validation("subject", "subject is empty"));
  }
  if (util::trim_white_space(body).empty()) return std::unexpected(CommandError::validation("body", "body is empty"));
  if (util::trim_white_space(*address).empty()) {
    return std::unexpected(CommandError::validation("email", "patient email is missing"));
  }
  // The session is entered once the input has passed its checks, and before the settings with the
  // password are loaded.
  const auto sending = email::current_sending_session();
  const auto pass = email::SendingSession::enter(sending);
  if (!pass) return std::unexpected(locked());
  return with_smtp_transport(
      c.state, [&](const InvoiceSettings& settings, email::SmtpTransport& transport) -> CommandResult<void> {
        transport.time_limit = std::min<std::chrono::milliseconds>(transport.time_limit, kPatientEmailLimit);
        auto message = email::assemble_message({settings.smtp_from_email, *address, subject, body, std::nullopt},
                                               util::current_clock()->now());
        if (!message) return std::unexpected(std::move(message.error()));
        bool timed_out = false;
        bool stopped = false;
        // Two results are nested: the outer one says whether the blocking call ran, the inner one
        // whether the send worked. The flags are copied out because the client is gone once the
        // closure ends.
        auto sent = util::run_blocking([&]() -> std::expected<void, std::string> {
          email::SmtpClient client(transport, sending);
          auto ok = client.send(*message);
          timed_out = client.timed_out();
          stopped = client.stopped();
          return ok;
        });
        if (!sent) return std::unexpected(CommandError::internal("send_patient_email", sent.error()));
        // Stop and timeout are tested ahead of the send's own error, so that they get their own
        // answers and not the general SMTP failure.
        if (stopped) return std::unexpected(locked());
        if (timed_out) {
          log::error(kPatientEmailTarget, "send_patient_email timed out", {{"request_id", request_id}});
          return std::unexpected(CommandError::internal("send_patient_email", "smtp send timed out"));
        }
        if (!*sent) {
          log::error(kPatientEmailTarget, "send_patient_email failed",
                     {{"request_id", request_id}, {"error", log::display(log::outside(sent->error()))}});
          return std::unexpected(CommandError::internal("send_patient_email_smtp", sent->error()));
        }
        log::info(kPatientEmailTarget, "send_patient_email succeeded", {{"request_id", request_id}});
        return {};
      });
}

}  // namespace

void record_deliveries_kept_while_locked(app::AppState& state) {
  // Opening the store needs the database path and key, so on a locked database this ends here.
  // Each early return leaves the kept records untouched for a later call.
  const auto unrecorded = unrecorded_deliveries(state);
  if (!unrecorded) return;
  auto database = app::require_unlocked_database(state);
  if (!database) return;
  auto conn = db::pooled_connection(*database);
  if (!conn) {
    log::warn("email", "kept e-mail bookkeeping waits: no connection", {{"error", log::display(conn.error().display())}});
    return;
  }
  (void)unrecorded->record_all(conn->get());
}

// Takes effect from the next pause; one already under way keeps the hook it copied. An empty
// function brings back the wait on the sending session.
void set_email_delivery_pause(std::function<void(std::chrono::seconds)> pause) {
  std::lock_guard lock(pause_mutex);
  pause_hook = std::move(pause);
}

// The argument names follow the parameter order of each function, which differs between commands:
// `sendMode` comes second when enqueueing but last in the preview. Change both sides together.
void register_email_commands(app::CommandTable& table) {
  table.task("test_smtp_connection", test_smtp_connection);
  table.task("send_invoice_email", {"sessionId", "to", "subject", "body"}, send_invoice_email);
  table.task("analyze_email_send_plan", {"sessionIds"}, analyze_email_send_plan);
  table.task("enqueue_send_invoice_email", {"sessionIds", "sendMode", "includePriorUnsent", "autoGenerateMissing"},
             enqueue_send_invoice_email);
  table.task("get_email_send_job_status", {"jobId"}, get_email_send_job_status);
  table.task("get_email_send_jobs", [](app::CommandContext&) { return email::email_job_map().list(); });
  table.task("get_email_send_summary", [](app::CommandContext&) { return email::email_job_map().summary(); });
  table.task("preview_email_send_for_patient",
             {"patientId", "sessionIds", "includePriorUnsent", "autoGenerateMissing", "sendMode"},
             preview_email_send_for_patient);
  table.task("send_patient_email", {"patientId", "subject", "body"}, send_patient_email);
}

}  // namespace tolvarin::commands
