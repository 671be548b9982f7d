/*
 * Makes PDF invoices for sessions through LibreOffice. A batch first loads the settings and the
 * profile, reads each record and picks its number, then renders all of them into a job folder, and
 * at last places and records them one by one. A failure before the placing loop ends the whole
 * request, while a session that fails inside the loop becomes a warning and the rest go on. The
 * numbers picked at the start are only proposals: in final mode record_invoice stores each one in
 * the transaction that also places the file. The preview sends one sample record along the same
 * road but records nothing.
 */
#include "commands/invoice_generation.h"

#include <set>
#include <utility>
#include <vector>

#include "commands/invoice_documents.h"
#include "commands/invoice_settings.h"
#include "commands/recipe.h"
#include "services/invoicing/invoice_files.h"
#include "services/invoicing/invoice_placement.h"
#include "services/invoicing/libreoffice.h"
#include "services/invoicing/numbering.h"
#include "services/invoicing/render_items.h"
#include "services/invoicing/resources.h"
#include "services/invoicing/template_generation.h"
#include "util/base64.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace fs = std::filesystem;
namespace {

using invoicing::InvoiceGenerationMode;
using invoicing::InvoiceGenerationResult;
using invoicing::InvoiceSessionData;

constexpr Course kInvoiceGeneration{"invoice"};
constexpr Course kFonts{"invoice", log::Level::Debug};

// The answer of generate_invoices when no LibreOffice is found; preview_invoice has a longer text
// of its own.
constexpr std::string_view kNoLibreOffice =
    "LibreOffice n'est pas installé. Installez-le pour générer les factures PDF.";

// The numbers the records print: a session's own, else the next numbers of
// the series in the order of the records. They are found by allocating in a
// transaction that is rolled back, so nothing is reserved; the recording of
// each invoice allocates again and refuses a number that moved meanwhile.
CommandResult<void> choose_numbers(db::Connection& conn, std::vector<InvoiceSessionData>& records,
                                   std::string_view prefix) {
  // Read once, so that the whole batch is numbered for the same year and month even when the clock
  // passes a month's end during the loop.
  const auto date = invoicing::current_numbering_date();
  // Immediate: the allocations write (before the rollback), and a deferred
  // read could not wait for another writer's lock.
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db::command_error(tx.error()));
  for (auto& record : records) {
    // A stored number made only of white space counts as none. A real one is copied as it stands,
    // untrimmed, so regenerating an invoice prints the number the session already has.
    if (record.stored_invoice_number && !util::trim_white_space(*record.stored_invoice_number).empty()) {
      record.invoice_number = *record.stored_invoice_number;
      continue;
    }
    // Each allocation sees the ones before it, because they share the open transaction. If the
    // series stands at 12, two records without a number get 12 and 13, and after the rollback 12
    // is the next number again. One failed allocation gives up the whole batch.
    auto number = invoicing::allocate_invoice_number(conn, prefix, date.year, date.month);
    if (!number) return std::unexpected(std::move(number.error()));
    record.invoice_number = std::move(*number);
  }
  return {};  // the transaction is dropped unfinished: rolled back
}

// Compares the parent paths as written, without touching the disk: "/a/x.pdf" and "/a/y.pdf" share
// one folder, "/a/x.pdf" and "/b/y.pdf" do not. An empty list gives false, since the set then
// holds no folder.
bool all_in_one_folder(const std::vector<std::string>& files) {
  std::set<fs::path> folders;
  for (const auto& f : files) folders.insert(fs::path(f).parent_path());
  return folders.size() == 1;
}

// Shows the outcome of a batch: a single invoice opens itself, several open a folder. The invoices
// are already in place by now, so a failure to open is logged and does not change the result.
void open_after_generation(app::AppHandle& app, const InvoiceGenerationResult& result) {
  if (result.output_files.size() == 1) {
    auto path = invoicing::resolve_invoice_absolute_path(result.output_files.front());
    auto opened = path ? open_with_system(app, *path) : CommandResult<void>(std::unexpected(path.error()));
    if (!opened) log::error("invoice", "failed to open generated invoice file", {{"error", opened.error().message()}});
    return;
  }
  // Three choices in order: the folder the files share; else "invoices" under the home folder,
  // which also serves when no file was made; else the output folder of the batch, when the home
  // folder is unknown.
  fs::path folder;
  if (!result.output_files.empty() && all_in_one_folder(result.output_files)) {
    folder = fs::path(result.output_files.front()).parent_path();
  } else if (auto home = invoicing::home_folder()) {
    folder = *home / "invoices";
  } else {
    folder = result.output_dir;
  }
  if (auto opened = open_with_system(app, folder); !opened) {
    log::error("invoice", "failed to open generated invoice directory", {{"error", opened.error().message()}});
  }
}

// Puts one converted invoice in place and, in final mode, gives the session
// its number in the same transaction. A refused recording takes the file
// away again unless it was the session's own file.
CommandResult<fs::path> record_invoice(Call& call, const invoicing::StagedInvoice& staged,
                                       const InvoiceSessionData& record, const invoicing::InvoiceSettings& settings,
                                       bool final, util::SystemTime now) {
  // Outside final mode the session is left untouched: the PDF is placed and no number is stored.
  if (!final) {
    return call.blocking(
        [&] { return invoicing::place_staged_pdf(staged.staged_pdf, staged.folder, staged.base_name, true, now); });
  }
  const fs::path target = staged.folder / (staged.base_name + ".pdf");
  // The file is adopted before the recording starts, so that there is an owner to undo the
  // placing. Once this succeeds, the function must end in either abandon or settle.
  auto pending = invoicing::PendingInvoiceFile::adopt(staged.staged_pdf, target);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Set by the callback below and read only after the recording succeeded, which relies on the
  // callback having run by then.
  std::optional<fs::path> placed;
  auto recorded = call.read([&](db::Connection& conn) -> CommandResult<std::string> {
    // Handed to assign_invoice_number_placing, so the file moves as a part of the recording. It
    // returns the path in its stored form, while `placed` keeps the path that the caller reports.
    auto place = [&]() -> CommandResult<std::string> {
      // Only the session's own file may be replaced (Regenerate); another
      // file of that name may be another session's issued invoice.
      auto own = conn.query_optional("SELECT COALESCE(invoice_file_path, '') FROM session WHERE id = ?1",
                                     {record.session_id}, [](const db::Row& row) { return row.get<std::string>(0); });
      // Two layers are checked: the outer one is a failed query, the inner one a session that has
      // no row. A NULL path arrives as an empty string through COALESCE. No row and a blank path
      // both leave may_replace false.
      if (!own) return std::unexpected(db::command_error(own.error()));
      bool may_replace = false;
      if (*own && !util::trim_white_space(**own).empty()) {
        auto path = invoicing::resolve_invoice_absolute_path(**own);
        // Both paths are normalized as text first, so "/inv/./A.pdf" matches "/inv/A.pdf";
        // symbolic links are not followed. A stored path that cannot be resolved leaves
        // may_replace false.
        may_replace = path && path->lexically_normal() == target.lexically_normal();
      }
      auto moved = pending->place(may_replace, now);
      if (!moved) return std::unexpected(std::move(moved.error()));
      placed = *moved;
      return invoicing::stored_invoice_path(moved->string());
    };
    // The PDF already prints record.invoice_number, so that number is passed in to be confirmed. A
    // fresh number taken here could differ from the printed one.
    return invoicing::assign_invoice_number_placing(conn, record.session_id, record.invoice_number,
                                                    settings.invoice_prefix, place, record.amount);
  });
  if (!recorded) {
    pending->abandon();
    return std::unexpected(std::move(recorded.error()));
  }
  // Comes only after the recording succeeded. Settling earlier would give up the means to take the
  // file back when the number is refused.
  pending->settle();
  return *placed;
}

// The shared body of generate_invoices and generate_final_invoices. A missing mode means Final.
// The result lists only the invoices that were placed, so a successful answer can hold fewer files
// than sessions, or none at all.
CommandResult<InvoiceGenerationResult> generate_invoices_with(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                              std::optional<InvoiceGenerationMode> mode,
                                                              bool open_after) {
  // Counts the ids as they were given, before duplicates are dropped: 7, 9, 7 is logged as 3
  // sessions although two are invoiced.
  Call call(c, kInvoiceGeneration, {{"session_count", ids.size()}});
  using Result = CommandResult<InvoiceGenerationResult>;
  if (ids.empty()) {
    return call.finish<InvoiceGenerationResult>(
        std::unexpected(CommandError::validation("session_ids", "at least one session id is required")));
  }
  // A session given twice is invoiced once: a second pass over it would
  // print the next number of the series, meant for another session.
  {
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> unique;
    // Keeps the first appearance of each id and the caller's order, so 7, 9, 7 becomes 7, 9. The
    // order matters because new numbers are handed out along it.
    for (const auto id : ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
    ids = std::move(unique);
  }
  const bool final = mode.value_or(InvoiceGenerationMode::Final) == InvoiceGenerationMode::Final;
  // The work runs in a lambda so that each early return still passes through call.finish below.
  auto r = [&]() -> Result {
    // Stops here when the database is not available, before the settings and the profile are read.
    if (auto db = call.database(); !db) return std::unexpected(std::move(db.error()));
    auto settings = settings_for_invoices(c.state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto profile = load_profile_for_invoices(c.state.account->files());
    if (!profile) return std::unexpected(std::move(profile.error()));

    // First pass: every session's data and number, or no invoice at all.
    auto records = call.read([&](db::Connection& conn) -> CommandResult<std::vector<InvoiceSessionData>> {
      std::vector<InvoiceSessionData> out;
      // The records keep the order of ids; the numbering and the pairing with the rendered
      // invoices both build on it.
      for (const auto id : ids) {
        auto record = invoicing::read_invoice_session_data(conn, id);
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
      }
      if (auto numbered = choose_numbers(conn, out, settings->invoice_prefix); !numbered) {
        return std::unexpected(std::move(numbered.error()));
      }
      return out;
    });
    if (!records) return std::unexpected(std::move(records.error()));
    // The same name rule as the interface's road, before anything is written.
    for (const auto& record : *records) {
      const auto base = invoicing::invoice_base_filename(record.invoice_number, record.date_start);
      if (auto safe = invoicing::check_invoice_base_filename(base, "invoice_number"); !safe) {
        return std::unexpected(std::move(safe.error()));
      }
    }

    // One moment for the rendering and the placing of the whole batch, however long the conversion
    // takes.
    const auto now = util::current_clock()->now();
    // Conversion: no connection is held while LibreOffice runs.
    auto batch = call.blocking([&]()
                                   -> CommandResult<std::pair<invoicing::InvoiceJobFolder, invoicing::RenderedBatch>> {
      // Looked up only now, but a missing LibreOffice leaves nothing to undo: the numbers chosen
      // above were rolled back and no job folder exists yet.
      auto soffice = invoicing::find_soffice();
      if (!soffice) return std::unexpected(CommandError::internal("generate_invoices", kNoLibreOffice));
      auto job = invoicing::InvoiceJobFolder::create();
      if (!job) return std::unexpected(std::move(job.error()));
      auto rendered = invoicing::render_invoice_batch(*settings, *profile, *records, final, now, {*soffice, {}}, *job);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      // The job folder is returned together with the batch, so that its object lives until the
      // loop below has placed the staged files.
      return std::pair{std::move(*job), std::move(*rendered)};
    });
    if (!batch) return std::unexpected(std::move(batch.error()));
    auto& [job, rendered] = *batch;

    InvoiceGenerationResult result;
    result.output_dir = rendered.output_dir;
    std::vector<std::string> warnings = rendered.warnings;
    // Relies on rendered.invoices holding one entry per record in the same order. An invoice that
    // failed to render must still have its entry, carrying the error, or the later files would be
    // recorded for the wrong sessions.
    for (std::size_t i = 0; i < records->size(); ++i) {
      const auto& record = (*records)[i];
      const auto& staged = rendered.invoices[i];
      // An invoice with a rendering error never reaches record_invoice, so its session gets
      // neither a number nor a file from this run.
      CommandResult<fs::path> placed = staged.error ? CommandResult<fs::path>(std::unexpected(*staged.error))
                                                    : record_invoice(call, staged, record, *settings, final, now);
      // Invoices recorded in earlier rounds stay valid, so the loop goes on. The warning is a
      // fixed code that does not name the session; the session id is found only in the log.
      if (!placed) {
        log::error("invoice", "generate_invoices: session failed, continuing with remaining sessions",
                   {{"request_id", call.request_id()},
                    {"session_id", record.session_id},
                    {"error", placed.error().message()}});
        warnings.emplace_back("invoice_render_failed");
        continue;
      }
      result.output_files.push_back(placed->string());
      result.invoice_numbers.push_back(record.invoice_number);
      warnings.insert(warnings.end(), staged.warnings.begin(), staged.warnings.end());
    }
    // Several failed sessions add the same code several times, and invoices can share warnings, so
    // repeats are collapsed once the loop is done.
    result.warnings = invoicing::collapse_repeated_warnings(std::move(warnings));
    result.generated_count = static_cast<std::uint32_t>(result.output_files.size());
    // Opening needs both the caller's consent and the practitioner's setting.
    if (open_after && settings->open_invoice_after_generate) open_after_generation(c.app, result);
    return result;
  }();
  return call.finish(std::move(r), [](const InvoiceGenerationResult& v) {
    return Fields{{"generated_count", v.generated_count}, {"output_dir", v.output_dir}};
  });
}

CommandResult<InvoiceGenerationResult> generate_invoices(app::CommandContext& c, std::vector<std::int64_t> ids,
                                                         std::optional<InvoiceGenerationMode> mode) {
  return generate_invoices_with(c, std::move(ids), mode, true);
}

// Renders a sample session as a batch of one with `final` false. The file goes straight to
// place_staged_pdf, with no pending file and no recording, and it is opened whatever
// open_invoice_after_generate says.
CommandResult<InvoiceGenerationResult> preview_invoice(app::CommandContext& c) {
  Call call(c, kInvoiceGeneration);
  auto r = [&]() -> CommandResult<InvoiceGenerationResult> {
    auto settings = settings_for_invoices(c.state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto profile = load_profile_for_invoices(c.state.account->files());
    if (!profile) return std::unexpected(std::move(profile.error()));
    const auto now = util::current_clock()->now();
    auto sample = call.read(
        [&](db::Connection& conn) { return invoicing::sample_invoice_session(conn, settings->invoice_prefix, now); });
    if (!sample) return std::unexpected(std::move(sample.error()));
    // Rendering and placing share this one lambda because the job folder is local to it: the
    // staged PDF has to be placed before the folder object goes away.
    auto made = call.blocking([&]() -> CommandResult<InvoiceGenerationResult> {
      auto soffice = invoicing::find_soffice();
      if (!soffice) {
        return std::unexpected(
            CommandError(CommandError::Kind::Internal,
                         "LibreOffice est requis pour générer les factures PDF. Veuillez l'installer depuis "
                         "https://www.libreoffice.org/download/ puis relancer l'application."));
      }
      auto job = invoicing::InvoiceJobFolder::create();
      if (!job) return std::unexpected(std::move(job.error()));
      auto rendered = invoicing::render_invoice_batch(*settings, *profile, {*sample}, false, now, {*soffice, {}}, *job);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      const auto& staged = rendered->invoices.front();
      // With a single invoice there is nothing to continue with, so its rendering error becomes
      // the error of the command instead of a warning.
      if (staged.error) return std::unexpected(*staged.error);
      auto placed = invoicing::place_staged_pdf(staged.staged_pdf, staged.folder, staged.base_name, true, now);
      if (!placed) return std::unexpected(std::move(placed.error()));
      InvoiceGenerationResult result;
      result.output_dir = rendered->output_dir;
      result.output_files.push_back(placed->string());
      result.invoice_numbers.push_back(sample->invoice_number);
      result.generated_count = 1;
      result.warnings = rendered->warnings;
      result.warnings.insert(result.warnings.end(), staged.warnings.begin(), staged.warnings.end());
      return result;
    });
    if (!made) {
      log::error("invoice", "preview_invoice generation failed", {{"error", made.error().message()}});
      return made;
    }
    // The preview file exists at this point, so a viewer that does not start is only logged and
    // the result still counts as a success.
    if (auto opened = open_with_system(c.app, made->output_files.front()); !opened) {
      log::error("invoice", "failed to open preview invoice file", {{"error", opened.error().message()}});
    }
    return made;
  }();
  return call.finish(std::move(r));
}

// A bare file name: no separator, colon or NUL, not "." or "..".
bool bare_font_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given so that the NUL belongs to the searched set; built from the literal
  // alone, the view would stop after the colon. "arial.ttf" passes, "../arial.ttf" and
  // "C:arial.ttf" do not.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

CommandResult<std::string> read_windows_font(app::CommandContext& c, std::string name) {
  Call call(c, kFonts);
  // Checked although no file is read: a malformed name gets an Io error, a proper one the empty
  // answer below.
  if (!bare_font_name(name)) {
    return call.finish<std::string>(
        std::unexpected(CommandError::io("read_windows_font", "not a bare font file name")));
  }
  // There is no Windows fonts folder on this system: the answer is the one
  // for a missing file, and the interface turns to the bundled fonts.
  return call.finish(CommandResult<std::string>(std::string()));
}

std::string read_bundled_invoice_font(bool bold) { return util::base64_encode(invoicing::bundled_invoice_font(bold)); }

}  // namespace

CommandResult<void> reveal_in_explorer(app::AppHandle& app, const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // The error_code overloads report through ec instead of throwing. A path whose status cannot be
  // read is answered just like a missing one.
  if (ec || !fs::exists(path, ec)) {
    return std::unexpected(
        CommandError(CommandError::Kind::Io, "reveal path does not exist on disk: " + path.string()));
  }
  if (auto shown = app.file_manager().reveal(path); !shown) {
    return std::unexpected(CommandError::io("reveal_select_explorer", shown.error()));
  }
  return {};
}

CommandResult<InvoiceGenerationResult> generate_final_invoices(app::CommandContext& c, std::vector<std::int64_t> ids) {
  return generate_invoices_with(c, std::move(ids), InvoiceGenerationMode::Final, false);
}

void register_invoice_generation_commands(app::CommandTable& table) {
  // The names in braces are the interface's argument names, in the order of the handler's
  // parameters after the context.
  table.task("generate_invoices", {"sessionIds", "mode"}, generate_invoices);
  table.task("preview_invoice", preview_invoice);
  table.task("read_windows_font", {"name"}, read_windows_font);
  table.task("read_bundled_invoice_font", {"bold"},
             [](app::CommandContext&, bool bold) { return read_bundled_invoice_font(bold); });
}

}  // namespace tolvarin::commands
