// An invoice e-mail job of 50 invoices (per-invoice mode, no pause) against
// a real SMTP server on this machine (aiosmtpd, the tests' peer), compared
// with the raw sending of the same 50 messages, prepared beforehand, over one
// client and so one connection. The job reads its settings once, then for
// each invoice its session, patient and PDF, builds the message and sends it
// over the one connection its client keeps; marking the sessions and
// recording the deliveries happen on its bookkeeping thread meanwhile, and
// the job ends once they are written. Goal: the job takes at most 1.3 times
// the raw sending.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "services/email/delivery.h"
#include "services/email/jobs.h"
#include "services/email/smtp.h"
#include "support/practice_db.h"
#include "support/smtp_peer.h"
#include "support/temp_dir.h"
#include "util/random.h"

namespace {

using namespace tolvarin;
using Clock = std::chrono::steady_clock;

constexpr int kInvoices = 50;
constexpr int kRounds = 5;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::SmtpPeer peer({"none"});
  test::PracticeDb db;
  invoicing::InvoiceSettings settings;
  settings.smtp_host = "127.0.0.1";
  settings.smtp_port = peer.port();
  settings.smtp_security = "none";
  settings.smtp_username = peer.options().user;
  settings.smtp_password = peer.options().password;
  settings.smtp_from_email = "Cabinet <cabinet@example.test>";

  std::vector<std::int64_t> ids;
  {
    auto conn = db.connection();
    std::filesystem::create_directories(home.path() / "invoices");
    const std::string pdf = "%PDF-1.4 " + util::random_alphanumeric(60'000);
    for (int i = 0; i < kInvoices; ++i) {
      if (!conn->execute(
              "INSERT INTO patient (legacy_id, first_name, last_name, email) VALUES (?1, 'Léa', 'Martin', ?2)",
              {std::string("p").append(std::to_string(i)),
               std::string("lea").append(std::to_string(i)).append("@example.test")})) {
        return 2;
      }
      const auto patient = conn->last_insert_rowid();
      const auto id = db.add_session({patient, "2026-03-01T14h30"});
      const std::string stored = "invoices/F-" + std::to_string(i) + ".pdf";
      test::write_file(home.path() / stored, pdf);
      if (!conn->execute("UPDATE session SET billing_status = 'invoiced', invoice_file_path = ?1 WHERE id = ?2",
                         {stored, id})) {
        return 2;
      }
      ids.push_back(id);
    }
  }

  // The same messages, prepared once.
  std::vector<email::OutgoingMessage> prepared;
  email::SmtpTransport transport;
  {
    auto conn = db.connection();
    for (const auto id : ids) {
      auto source = email::read_delivery_source(*conn, id);
      std::optional<std::string> recipient;
      auto p = email::prepare_invoice_delivery(*conn, settings, {id, {{source->invoice_file_path, id}}, {}, {}, {}},
                                               std::chrono::system_clock::now(), recipient);
      if (!p) {
        std::fprintf(stderr, "%s\n", p.error().display().c_str());
        return 2;
      }
      transport = p->transport;
      prepared.push_back(std::move(p->message));
    }
  }

  email::EmailJobEnvironment env;
  env.database = [&]() -> CommandResult<db::PoolHandle> { return db.handle().pool_handle(); };
  env.settings = [&]() -> std::expected<invoicing::InvoiceSettings, std::string> { return settings; };
  env.generate_invoices = [](const std::vector<std::int64_t>&) -> CommandResult<void> { return {}; };
  env.pause = [](std::chrono::seconds) {};

  std::vector<double> raw_ms, job_ms;
  email::EmailJobMap jobs;
  // The server files every message in one folder it lists for each new
  // one, so a later send meets a slightly fuller folder: the two sides take
  // turns going first.
  auto raw_send = [&]() -> bool {
    const auto t = Clock::now();
    email::SmtpClient client(transport);
    for (const auto& m : prepared) {
      if (!client.send(m)) return false;
    }
    raw_ms.push_back(ms_since(t));
    return true;
  };
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0 && !raw_send()) return 2;
    {
      const std::string job_id = "bench-" + std::to_string(round);
      email::EmailSendJob record;
      record.job_id = job_id;
      jobs.insert(std::move(record));
      const auto t = Clock::now();
      email::run_email_send_job(jobs, {job_id, ids, false, false, false}, env);
      job_ms.push_back(ms_since(t));
      const auto job = jobs.find(job_id);
      if (!job || job->status != "completed" || job->sent != kInvoices) {
        std::fprintf(stderr, "job did not complete: %s\n", job ? job->error.value_or("?").c_str() : "missing");
        return 2;
      }
    }
    if (round % 2 == 1 && !raw_send()) return 2;
  }
  const double raw = median(raw_ms);
  const double job = median(job_ms);
  std::printf("50 invoices: raw send %.1f ms, job %.1f ms, ratio %.2f (goal <= 1.30)\n", raw, job, job / raw);
  return job / raw <= 1.3 ? 0 : 1;
}
