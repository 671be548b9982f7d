/*
 * Links the local patient and session rows to the remote patient portal. Commands that reach the
 * portal open one Call for their events, read what they need from the database, talk to the portal
 * through call.blocking outside any database closure, and write back only what the portal has
 * accepted. Single and bulk uploads share deposit_one_invoice, so both go through the same checks
 * in the same order. Portal errors are turned into command errors before they reach the caller.
 */
#include "commands/patient_portal.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/recipe.h"
#include "runtime/app_state.h"
#include "services/patient_portal/client.h"
#include "services/patient_portal/portal_store.h"
#include "util/path_text.h"
#include "util/regular_file.h"
#include "util/time_format.h"

namespace tolvarin::commands {
namespace {

namespace pp = patient_portal;

constexpr std::string_view kPatientPortalTarget = "patient_portal";
constexpr Course kPortal{kPatientPortalTarget};
// For the two commands that only read the database; their success event is written at Debug.
constexpr Course kPortalReads{kPatientPortalTarget, log::Level::Debug};
// Names the operation in deposit errors, so a failed upload reads the same whether it came from
// the single or the bulk command.
constexpr std::string_view kDeposit = "deposit_one_invoice";

// A client on the account's authenticated road, with this call's copy of
// the portal API base.
struct Portal {
  // Must stay declared before client: members are initialised in declaration order, and the
  // initialiser of client dereferences this pointer. Holding the shared_ptr also keeps the HTTP
  // client alive for as long as the portal client built on it.
  std::shared_ptr<auth_http::AuthHttpClient> http;
  pp::PortalClient client;

  explicit Portal(app::AppState& state) : http(state.api_client), client(*http, state.api_base_url) {}
};

// Filled by position in upload_one's handler and in upload_bulk. The first four members are all
// strings, so reordering them compiles without complaint and swaps their values; change both
// places together.
struct DepositParams {
  std::string pdf_path;
  std::string invoice_ref;
  std::string currency;
  std::string session_date;
  std::int64_t patient_id = 0;
  std::uint64_t amount_minor = 0;
};

// Shared by deposit_one_invoice, which returns it, and the bulk loop, which only logs its text.
CommandError eur_only() { return CommandError::validation("currency", "portal_deposit_eur_only"); }

// The file whole, or one byte past the upload limit (enough for the upload
// to refuse it) so that a huge file is never read into memory. Only a
// regular file is read (reached through a link or not): a FIFO would hold
// the deposit forever.
std::expected<std::string, std::error_code> read_limited(const std::filesystem::path& path) {
  auto file = util::open_regular_file(path, util::kAnySize, util::Links::followed);
  if (!file) {
    if (file.error().kind == util::FileError::Kind::not_regular) return std::unexpected(util::not_a_regular_file());
    return std::unexpected(file.error().code);
  }
  // The buffer is the smaller of the file's size and the limit plus one. With a limit of 10 bytes,
  // a 4-byte file would get 4 bytes and a 25-byte file 11, which is enough to show that it is too
  // long.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(file->size, pp::kMaxInvoiceBytes + 1)), '\0');
  auto read = util::read_up_to(file->fd.get(), std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!read) return std::unexpected(read.error());
  // A read may deliver fewer bytes than the size taken at opening; without the cut the zero bytes
  // that filled the buffer would be uploaded as part of the PDF.
  out.resize(*read);
  return out;
}

// One invoice to the patient's portal space, then its sessions marked paid
// and deposited. Only a file that is the stored invoice of one of this
// patient's sessions carrying that number is ever sent.
CommandResult<void> deposit_one_invoice(Call& call, const pp::PortalClient& client, const DepositParams& p) {
  // An exact comparison, so "eur" is refused as well as "USD". It comes first because it needs
  // neither the database nor the file.
  if (p.currency != "EUR") return std::unexpected(eur_only());

  struct Found {
    pp::PortalPatientRow patient;
    std::vector<std::string> stored_paths;
  };
  // Both lookups share one closure, and their results are moved out, so the checks below need no
  // connection.
  auto found = call.read([&](db::Connection& conn) -> CommandResult<Found> {
    auto patient = pp::read_portal_patient(conn, p.patient_id);
    if (!patient) return std::unexpected(std::move(patient.error()));
    auto stored = pp::stored_invoice_paths(conn, p.patient_id, p.invoice_ref);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return Found{std::move(*patient), std::move(*stored)};
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!pp::has_usable_email(found->patient)) {
    return std::unexpected(CommandError::validation("email", "patient has no email address"));
  }

  // Resolving comes before the comparison with the stored paths, so a path that cannot be resolved
  // is reported as an io error, not as a foreign invoice. The comparison uses the path as given,
  // while the read below opens the resolved one.
  auto resolved = pp::resolve_invoice_pdf_path(p.pdf_path);
  if (!resolved) return std::unexpected(CommandError::io(kDeposit, "resolve " + p.pdf_path + ": " + resolved.error()));
  if (!pp::names_stored_invoice(p.pdf_path, found->stored_paths)) {
    return std::unexpected(
        CommandError::validation("pdfPath", "not the stored invoice of this patient's session with that number"));
  }

  auto pdf = call.blocking([&]() -> CommandResult<std::string> {
    auto bytes = read_limited(*resolved);
    if (!bytes) return std::unexpected(CommandError::io(kDeposit, p.pdf_path + ": " + bytes.error().message()));
    return std::move(*bytes);
  });
  if (!pdf) return std::unexpected(std::move(pdf.error()));

  auto fields = pp::upload_fields(p.patient_id, found->patient, p.invoice_ref, p.amount_minor, p.session_date);
  // The portal is asked only after the currency, patient, email, path and file steps have passed;
  // a failure in one of them sends nothing.
  auto accepted = call.blocking([&]() -> CommandResult<pp::UploadInvoiceResponse> {
    auto answer = client.upload_invoice(*pdf, fields);
    if (!answer) return std::unexpected(pp::portal_error_to_command_error(kDeposit, answer.error()));
    return std::move(*answer);
  });
  if (!accepted) return std::unexpected(std::move(accepted.error()));

  const std::string now = util::now_text();
  // Two different ids are passed: p.patient_id is the local patient, accepted->patient_id the one
  // in the portal's answer. If this write fails, the deposit counts as failed although the portal
  // has accepted the file.
  auto marked = call.write([&](db::Connection& conn) {
    return pp::mark_invoice_deposited(conn, p.patient_id, p.invoice_ref, now, accepted->patient_id);
  });
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

// Reads the patient, creates the portal space, then stores the two ids the portal answers with. A
// patient without a usable email address is refused before the portal is contacted.
CommandResult<pp::PortalActivationResult> activate(app::CommandContext& c, std::int64_t patient_id) {
  Call call(c, kPortal, {{"patient_id", patient_id}});
  auto row = call.read([&](db::Connection& conn) { return pp::read_portal_patient(conn, patient_id); });
  if (!row) return call.finish<pp::PortalActivationResult>(std::unexpected(std::move(row.error())));
  if (!pp::has_usable_email(*row)) {
    return call.finish<pp::PortalActivationResult>(
        std::unexpected(CommandError::validation("email", "patient has no email address")));
  }
  const Portal portal(c.state);
  const auto payload = pp::activation_payload(patient_id, *row);
  auto created = call.blocking([&]() -> CommandResult<pp::PortalActivationResponse> {
    auto answer = portal.client.create_portal_patient(payload);
    if (!answer) return std::unexpected(pp::portal_error_to_command_error(c.command, answer.error()));
    return std::move(*answer);
  });
  if (!created) return call.finish<pp::PortalActivationResult>(std::unexpected(std::move(created.error())));
  // Logged ahead of the local write, so the portal's id is on record even when storing it fails.
  log::info(kPatientPortalTarget, "patient portal activated",
            {{"patient_id", patient_id}, {"portal_patient_id", created->patient_id}});

  // The database may have been locked while the portal answered: the
  // write below takes the guard again.
  const std::string now = util::now_text();
  auto stored = call.write([&](db::Connection& conn) {
    return pp::store_portal_ids(conn, patient_id, created->patient_id, created->token_id, now);
  });
  if (!stored) return call.finish<pp::PortalActivationResult>(std::unexpected(std::move(stored.error())));
  // The ids may be moved out only here, since the store closure above still reads them through its
  // reference to created.
  return call.finish(CommandResult<pp::PortalActivationResult>(
      pp::PortalActivationResult{std::move(created->patient_id), std::move(created->token_id)}));
}

// Works from the portal's id alone and never reads the database, so its events carry no local
// patient id.
CommandResult<void> regenerate_link(app::CommandContext& c, const std::string& portal_patient_id) {
  Call call(c, kPortal);
  const Portal portal(c.state);
  auto done = call.blocking([&]() -> CommandResult<void> {
    auto answer = portal.client.regenerate_magic_link(portal_patient_id);
    if (!answer) return std::unexpected(pp::portal_error_to_command_error(c.command, answer.error()));
    return {};
  });
  if (done)
    log::info(kPatientPortalTarget, "portal magic link regenerated", {{"portal_patient_id", portal_patient_id}});
  return call.finish(std::move(done));
}

CommandResult<void> push(app::CommandContext& c, const std::string& portal_patient_id, std::int64_t patient_id) {
  Call call(c, kPortal, {{"patient_id", patient_id}});
  auto rows = call.read([&](db::Connection& conn) -> CommandResult<std::vector<pp::PortalSessionRow>> {
    // The space check stands before the listing: sessions are read and pushed only once this pair
    // of ids has passed it, otherwise the command ends with the check's own error.
    if (auto own = pp::check_portal_space(conn, patient_id, portal_patient_id); !own) {
      return std::unexpected(std::move(own.error()));
    }
    return pp::list_portal_sessions(conn, patient_id);
  });
  if (!rows) return call.finish<void>(std::unexpected(std::move(rows.error())));
  // A patient without sessions yields an empty list, which is still pushed.
  std::vector<pp::PortalAppointment> appointments;
  appointments.reserve(rows->size());
  for (const auto& row : *rows) appointments.push_back(pp::to_portal_appointment(row));

  const Portal portal(c.state);
  auto pushed = call.blocking([&]() -> CommandResult<void> {
    auto answer = portal.client.push_appointments(portal_patient_id, appointments);
    if (!answer) return std::unexpected(pp::portal_error_to_command_error(c.command, answer.error()));
    return {};
  });
  if (pushed) {
    log::info(kPatientPortalTarget, "portal appointments pushed",
              {{"patient_id", patient_id}, {"portal_patient_id", portal_patient_id}});
  }
  return call.finish(std::move(pushed));
}

CommandResult<void> upload_one(app::CommandContext& c, DepositParams params) {
  Call call(c, kPortal, {{"patient_id", params.patient_id}});
  const Portal portal(c.state);
  auto done = deposit_one_invoice(call, portal.client, params);
  if (done) {
    log::info(kPatientPortalTarget, "portal invoice uploaded",
              {{"patient_id", params.patient_id}, {"invoice_ref", params.invoice_ref}});
  }
  return call.finish(std::move(done));
}

CommandResult<pp::BulkDepositSummary> upload_bulk(app::CommandContext& c, const std::vector<std::int64_t>& ids) {
  // The count goes in as a started extra, so it appears on the " started" event only; the outcome
  // gets its own counts at the end.
  Call call(c, kPortal, {}, {{"count", ids.size()}});
  // An empty selection is answered with a default summary before any database read or portal
  // client is needed.
  if (ids.empty()) return call.finish(CommandResult<pp::BulkDepositSummary>(pp::BulkDepositSummary{}));
  auto rows = call.read([&](db::Connection& conn) { return pp::read_bulk_deposit_rows(conn, ids); });
  if (!rows) return call.finish<pp::BulkDepositSummary>(std::unexpected(std::move(rows.error())));
  auto selection = pp::select_deposit_items(*rows);

  // Skipped rows are settled by the selection. Each remaining item then adds one to either
  // deposited or failed: of 5 items with one in "CHF" and one refused upload, 3 are deposited and
  // 2 failed.
  pp::BulkDepositSummary summary{.skipped = selection.skipped};
  const Portal portal(c.state);
  for (const auto& item : selection.items) {
    // deposit_one_invoice would refuse this item too; testing here gives it a warning of its own
    // and spares the call.
    if (item.currency != "EUR") {
      ++summary.failed;
      log::warn(kPatientPortalTarget, "bulk deposit item rejected: non-EUR currency",
                {{"patient_id", item.patient_id},
                 {"invoice_ref", item.invoice_ref},
                 {"error", log::display(eur_only().display())}});
      continue;
    }
    const DepositParams params{item.pdf_path,     item.invoice_ref, item.currency,
                               item.session_date, item.patient_id,  item.amount_minor};
    // A failed item is logged and counted, and the loop goes on. The command itself still answers
    // with the summary, so callers must look at failed to learn that something went wrong.
    if (auto done = deposit_one_invoice(call, portal.client, params); done) {
      ++summary.deposited;
    } else {
      ++summary.failed;
      log::warn(kPatientPortalTarget, "bulk deposit item failed",
                {{"patient_id", item.patient_id},
                 {"invoice_ref", item.invoice_ref},
                 {"error", log::display(done.error().display())}});
    }
  }
  return call.finish(CommandResult<pp::BulkDepositSummary>(summary), [](const pp::BulkDepositSummary& s) -> Fields {
    return {{"deposited", s.deposited}, {"skipped", s.skipped}, {"failed", s.failed}};
  });
}

}  // namespace

void register_patient_portal_commands(app::CommandTable& table) {
  table.task("activate_patient_portal", {"patientId"},
             [](app::CommandContext& c, std::int64_t patient_id) { return activate(c, patient_id); });
  table.task(
      "regenerate_portal_magic_link", {"portalPatientId"},
      [](app::CommandContext& c, std::string portal_patient_id) { return regenerate_link(c, portal_patient_id); });
  table.task("push_portal_appointments", {"portalPatientId", "patientId"},
             [](app::CommandContext& c, std::string portal_patient_id, std::int64_t patient_id) {
               return push(c, portal_patient_id, patient_id);
             });
  // Keys are matched to the handler's parameters by position, so both lists must change together.
  // DepositParams has yet another order, with the patient id and amount last.
  table.task("upload_portal_invoice", {"patientId", "pdfPath", "invoiceRef", "amountMinor", "currency", "sessionDate"},
             [](app::CommandContext& c, std::int64_t patient_id, json::PathText pdf_path, std::string invoice_ref,
                std::uint64_t amount_minor, std::string currency, std::string session_date) {
               return upload_one(c,
                                 DepositParams{std::move(pdf_path).str(), std::move(invoice_ref), std::move(currency),
                                               std::move(session_date), patient_id, amount_minor});
             });
  table.task("upload_portal_invoices_bulk", {"sessionIds"},
             [](app::CommandContext& c, std::vector<std::int64_t> ids) { return upload_bulk(c, ids); });
  table.task("list_undeposited_portal_sessions", {"patientId"}, [](app::CommandContext& c, std::int64_t patient_id) {
    return read_command(c, kPortalReads, {{"patient_id", patient_id}},
                        [&](db::Connection& conn) { return pp::list_undeposited_session_ids(conn, patient_id); });
  });
  table.task("preview_portal_deposit", {"sessionIds"}, [](app::CommandContext& c, std::vector<std::int64_t> ids) {
    // The result type is spelled out because the lambda's return type is deduced and both returns
    // must agree on it.
    if (ids.empty()) return CommandResult<pp::PortalDepositPlan>(pp::PortalDepositPlan{});
    return read_command(c, kPortalReads, {}, [&](db::Connection& conn) -> CommandResult<pp::PortalDepositPlan> {
      auto rows = pp::read_deposit_preview_rows(conn, ids);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return pp::build_portal_deposit_plan(*rows);
    });
  });
}

}  // namespace tolvarin::commands
