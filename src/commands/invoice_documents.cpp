/*
 * Prepares the data invoices are printed from, stores the finished PDFs, opens them and removes
 * files no session refers to. Preparation joins settings, practitioner profile and session records
 * into render items. Saving writes a pending file, places it under its name, records it on the
 * session and only then settles it, so the database does not point at an unfinished file. The
 * cleanup and the leftover sweep both rely on held_invoice_files to learn which files sessions
 * still hold.
 */
#include "commands/invoice_documents.h"

#include <set>
#include <utility>
#include <vector>

#include "commands/invoice_settings.h"
#include "commands/recipe.h"
#include "services/invoicing/invoice_files.h"
#include "services/invoicing/invoice_placement.h"
#include "services/invoicing/numbering.h"
#include "services/invoicing/render_items.h"
#include "util/base64.h"
#include "util/path_text.h"
#include "util/private_dirs.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {
namespace fs = std::filesystem;
namespace {

using invoicing::InvoiceGenerationMode;
using invoicing::InvoiceRenderItem;
using invoicing::InvoiceSessionData;

constexpr Course kInvoice{"invoice"};
constexpr Course kInvoiceFiles{"invoice", log::Level::Debug};

// A missing mode counts as final, so a caller that wants a preview has to say so.
bool is_final(const std::optional<InvoiceGenerationMode>& mode) {
  return mode.value_or(InvoiceGenerationMode::Final) == InvoiceGenerationMode::Final;
}

CommandResult<std::vector<InvoiceRenderItem>> prepare_invoice_data(app::CommandContext& c,
                                                                   std::vector<std::int64_t> session_ids,
                                                                   std::optional<InvoiceGenerationMode> mode) {
  Call call(c, kInvoice, {{"session_count", session_ids.size()}});
  using Result = CommandResult<std::vector<InvoiceRenderItem>>;
  // Refused before the database, settings or profile are touched.
  if (session_ids.empty()) {
    return call.finish<std::vector<InvoiceRenderItem>>(
        std::unexpected(CommandError::validation("session_ids", "at least one session id is required")));
  }
  auto r = [&]() -> Result {
    // Asked first so that a locked database is the error reported, ahead of any trouble with
    // settings or profile.
    if (auto db = call.database(); !db) return std::unexpected(std::move(db.error()));
    auto settings = settings_for_invoices(c.state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto profile = load_profile_for_invoices(c.state.account->files());
    if (!profile) return std::unexpected(std::move(profile.error()));
    // The records come out in the order of `session_ids`, and an id given twice gives two records.
    // The first id that fails ends the read, so the caller gets every record or none.
    auto records = call.read([&](db::Connection& conn) -> CommandResult<std::vector<InvoiceSessionData>> {
      std::vector<InvoiceSessionData> out;
      out.reserve(session_ids.size());
      for (const std::int64_t id : session_ids) {
        auto record = invoicing::read_invoice_session_data(conn, id);
        if (!record) return std::unexpected(std::move(record.error()));
        // The number to print is worked out from the stored number and the prefix, then put into
        // the record before the items are built, because the builder receives nothing but the
        // record.
        auto number = invoicing::invoice_number_to_print(conn, record->stored_invoice_number, settings->invoice_prefix);
        if (!number) return std::unexpected(std::move(number.error()));
        record->invoice_number = std::move(*number);
        out.push_back(std::move(*record));
      }
      return out;
    });
    if (!records) return std::unexpected(std::move(records.error()));
    return invoicing::build_invoice_render_items(*settings, *profile, *records, is_final(mode),
                                                 util::current_clock()->now());
  }();
  return call.finish(std::move(r), {{"item_count", r ? r->size() : 0}});
}

// Builds one sample invoice from the real settings and profile. It is passed as not final, and the
// same `now` serves the sample and the rendering, so their dates cannot straddle midnight.
CommandResult<InvoiceRenderItem> prepare_preview_invoice_data(app::CommandContext& c) {
  Call call(c, kInvoice);
  auto r = [&]() -> CommandResult<InvoiceRenderItem> {
    auto settings = settings_for_invoices(c.state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto profile = load_profile_for_invoices(c.state.account->files());
    if (!profile) return std::unexpected(std::move(profile.error()));
    const auto now = util::current_clock()->now();
    auto sample = call.read(
        [&](db::Connection& conn) { return invoicing::sample_invoice_session(conn, settings->invoice_prefix, now); });
    if (!sample) return std::unexpected(std::move(sample.error()));
    auto items = invoicing::build_invoice_render_items(*settings, *profile, {*sample}, false, now);
    if (!items) return std::unexpected(std::move(items.error()));
    // One record went in, and its first item is the answer.
    return std::move(items->front());
  }();
  return call.finish(std::move(r));
}

CommandResult<std::string> save_invoice_pdf(app::CommandContext& c, std::int64_t session_id, std::string pdf_bytes,
                                            std::string invoice_number, json::PathText output_dir_text,
                                            json::PathText base_filename_text,
                                            std::optional<InvoiceGenerationMode> mode) {
  const std::string& output_dir = output_dir_text.str();
  const std::string& base_filename = base_filename_text.str();
  Call call(c, kInvoice, {{"session_id", session_id}});
  auto r = [&]() -> CommandResult<std::string> {
    // Decoding and the folder and name checks come before the first write, so a refused request
    // leaves nothing on the disk.
    auto bytes = util::base64_decode(pdf_bytes);
    if (!bytes) return std::unexpected(CommandError::internal("save_invoice_pdf_decode_base64", bytes.error()));
    auto settings = settings_for_invoices(c.state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // The folder comes from the caller: it must be absolute and lie within the invoice roots,
    // which take the configured output folder into account. A relative path would depend on the
    // process's working directory.
    if (!fs::path(output_dir).is_absolute() || !invoicing::inside_invoice_roots(output_dir, settings->output_dir)) {
      return std::unexpected(CommandError::validation("outputDir", "not an invoice folder"));
    }
    if (auto ok = invoicing::check_invoice_base_filename(base_filename, "baseFilename"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    fs::path target = fs::path(output_dir) / base_filename;
    // The extension is appended and not replaced: a base name `a.b` becomes `a.b.pdf`, where
    // replace_extension would give `a.pdf`.
    target += ".pdf";
    // Both conditions are needed. Session 12 in final mode is recorded; session 12 in another
    // mode, or id 0 in final mode, is merely written to the disk.
    const bool records = is_final(mode) && session_id >= 1;
    const auto now = util::current_clock()->now();
    if (!records) {
      // Previews and the sample are nobody's issued invoice: replaced.
      auto pending = invoicing::PendingInvoiceFile::write(target, *bytes);
      if (!pending) return std::unexpected(std::move(pending.error()));
      auto placed = pending->place(true, now);
      if (!placed) return std::unexpected(std::move(placed.error()));
      pending->settle();
      return placed->string();
    }
    // Checked before the pending file is written, since the steps after it need the database.
    if (auto db = call.database(); !db) return std::unexpected(std::move(db.error()));
    auto pending = invoicing::PendingInvoiceFile::write(target, *bytes);
    if (!pending) return std::unexpected(std::move(pending.error()));
    // Only the session's own file may be replaced (Regenerate); any other
    // file of that name may be another session's issued invoice.
    auto own = call.read([&](db::Connection& conn) -> CommandResult<bool> {
      auto stored = conn.query_optional("SELECT COALESCE(invoice_file_path, '') FROM session WHERE id = ?1",
                                        {session_id}, [](const db::Row& row) { return row.get<std::string>(0); });
      if (!stored) return std::unexpected(db::command_error(stored.error()));
      if (!*stored || util::trim_white_space(**stored).empty()) return false;
      auto path = invoicing::resolve_invoice_absolute_path(**stored);
      return path && path->lexically_normal() == target.lexically_normal();
    });
    if (!own) return std::unexpected(std::move(own.error()));
    // Whole on the disk, name and folder flushed, before the number points
    // at it.
    auto placed = pending->place(*own, now);
    if (!placed) return std::unexpected(std::move(placed.error()));
    // The path place() answers is the one recorded and returned, not `target`, so the session
    // points at the file as it was really placed.
    const std::string path_text = placed->string();
    const std::string stored = invoicing::stored_invoice_path(path_text);
    auto recorded = call.read([&](db::Connection& conn) {
      return invoicing::record_saved_invoice(conn, session_id, invoice_number, settings->invoice_prefix, stored);
    });
    if (!recorded) {
      // The number was not the session's: the file it would have carried
      // must not stay behind as an unissued invoice.
      pending->abandon();
      return std::unexpected(std::move(recorded.error()));
    }
    // Settling waits for the record to succeed. Moving it earlier would make the file final while
    // the recording could still fail and call for abandon().
    pending->settle();
    return path_text;
  }();
  return call.finish(std::move(r));
}

}  // namespace

// An empty optional is a valid answer meaning there are no details to print. A failure other than
// the missing configuration folder stops the invoice, so that it is not printed without details by
// mistake.
CommandResult<std::optional<auth_http::PractitionerProfile>> load_profile_for_invoices(
    const auth_http::AccountFiles& files) {
  auto profile = files.load_practitioner_profile();
  if (!profile) {
    // Without a folder there is no cache to read: the invoice prints without
    // the practitioner's details, as it does before the first sign-in.
    if (profile.error().kind() == auth_http::AuthError::Kind::ConfigUnavailable) {
      return std::optional<auth_http::PractitionerProfile>();
    }
    return std::unexpected(CommandError::internal("read_practitioner_profile", profile.error().text()));
  }
  return std::move(*profile);
}

CommandResult<void> open_with_system(app::AppHandle& app, const fs::path& path) {
  std::error_code ec;
  // One status serves both uses: a path that is missing or cannot be examined is refused before
  // the opener is asked, and afterwards it tells a folder from a file for the error's label.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(
        CommandError(CommandError::Kind::Io, "invoice path does not exist on disk: " + path.string()));
  }
  auto opened = app.opener().open_uri(platform::file_uri(path));
  if (!opened) {
    return std::unexpected(
        CommandError::io(fs::is_directory(status) ? "open_folder_explorer" : "open_invoice_file_url", opened.error()));
  }
  return {};
}

namespace {

// The invoice files sessions hold, as absolute paths, in the order read.
CommandResult<std::vector<fs::path>> held_invoice_files(db::Connection& conn) {
  auto rows = conn.query_all(
      "SELECT invoice_file_path FROM session WHERE invoice_file_path IS NOT NULL AND invoice_file_path != ''", {},
      [](const db::Row& row) { return row.get<std::optional<std::string>>(0).value_or(std::nullopt); });
  if (!rows) return std::unexpected(db::command_error(rows.error()));
  std::vector<fs::path> out;
  for (const auto& text : *rows) {
    if (!text) continue;
    if (auto p = invoicing::resolve_invoice_absolute_path(*text)) out.push_back(p->lexically_normal());
  }
  return out;
}

CommandResult<void> open_invoice_file(app::CommandContext& c, std::int64_t session_id) {
  Call call(c, kInvoiceFiles, {{"session_id", session_id}});
  auto stored = call.read([&](db::Connection& conn) -> CommandResult<std::string> {
    auto v = conn.query_row("SELECT COALESCE(invoice_file_path, '') FROM session WHERE id = ?1", {session_id},
                            [](const db::Row& row) { return row.get<std::string>(0); });
    if (!v) return std::unexpected(db::command_error(v.error()));
    return std::move(*v);
  });
  // The read's result is judged inside the lambda, so a database error, a blank path and a failed
  // opening all leave through the same `finish`.
  auto r = [&]() -> CommandResult<void> {
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (util::trim_white_space(*stored).empty()) {
      return std::unexpected(CommandError::validation("invoice_file_path", "missing for this session"));
    }
    auto path = invoicing::resolve_invoice_absolute_path(*stored);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto opened = open_with_system(c.app, *path); !opened) return std::unexpected(std::move(opened.error()));
    return {};
  }();
  return call.finish(std::move(r));
}

CommandResult<void> open_file_path(app::CommandContext& c, json::PathText file_path_text) {
  const std::string& file_path = file_path_text.str();
  Call call(c, kInvoiceFiles);
  auto r = [&]() -> CommandResult<void> {
    // The path is resolved first and the root check runs on the result, so what is checked is
    // exactly what is handed to the system.
    auto path = invoicing::resolve_invoice_absolute_path(file_path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto settings = settings_for_invoices(c.state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (!invoicing::inside_invoice_roots(*path, settings->output_dir)) {
      return std::unexpected(CommandError::validation("filePath", "not an invoice file or folder"));
    }
    if (auto opened = open_with_system(c.app, *path); !opened) return std::unexpected(std::move(opened.error()));
    return {};
  }();
  return call.finish(std::move(r));
}

// Looks only in folders that hold a referenced invoice, and there only for files of the same name
// family. If a session holds `/inv/A.pdf` and stripping leaves the stem as `A`, then `/inv/A.fodt`
// is a candidate and goes, `/inv/A.pdf` is a candidate but is kept, and `/inv/B.pdf` is not
// considered.
CommandResult<std::uint32_t> cleanup_orphan_invoices(app::CommandContext& c) {
  Call call(c, kInvoiceFiles);
  auto held = call.read(held_invoice_files);
  // Without the list of held files nothing is deleted: every file would look like an orphan.
  if (!held) return call.finish<std::uint32_t>(std::unexpected(std::move(held.error())));
  const std::vector<fs::path>& referenced = *held;
  const std::set<fs::path> keep(referenced.begin(), referenced.end());
  // Folder and stripped stem together: sessions whose files share both cause one directory scan,
  // not several.
  std::set<std::pair<fs::path, std::string>> handled;
  std::set<fs::path> candidates;
  for (const auto& file : referenced) {
    const fs::path folder = file.parent_path();
    if (folder.empty()) continue;
    const std::string key = invoicing::strip_fallback_suffix(file.stem().string());
    if (!handled.emplace(folder, key).second) continue;
    std::error_code ec;
    // The error_code overloads do not throw. A folder that cannot be opened or read further ends
    // its own scan, and the outer loop goes on with the next file.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      const std::string name = entry.filename().string();
      // The last dot splits the name: `A.b.pdf` has the stem `A.b`. Names without a dot, or with
      // their only dot in front, are passed over, and the extension test is case-sensitive, so
      // `A.PDF` stays.
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      const std::string ext = name.substr(dot + 1);
      const std::string stem = name.substr(0, dot);
      if (ext != "pdf" && ext != "fodt") continue;
      if (invoicing::strip_fallback_suffix(stem) != key) continue;
      // Candidates are gathered first and deleted after the scans, so no directory changes while
      // it is being read. The set also merges files found twice.
      candidates.insert(entry.lexically_normal());
    }
  }
  std::uint32_t deleted = 0;
  for (const auto& candidate : candidates) {
    if (keep.contains(candidate)) continue;
    std::error_code ec;
    // Counts a file only when it was really removed; one that fails to go is skipped and the rest
    // still get their turn.
    if (fs::is_regular_file(candidate, ec) && fs::remove(candidate, ec)) ++deleted;
  }
  if (deleted > 0) {
    log::info("invoice", "cleanup_orphan_invoices: fichiers orphelins supprimés", {{"deleted_count", deleted}});
  }
  return call.finish(CommandResult<std::uint32_t>(deleted), {{"deleted_count", deleted}});
}

}  // namespace

void sweep_invoice_leftovers(app::AppState& state) {
  auto settings = settings_for_invoices(state);
  // Unreadable settings do not stop the sweep: the roots are then worked out without a configured
  // output folder.
  const auto roots = invoicing::invoice_roots(settings ? settings->output_dir : std::nullopt);
  auto database = state.database.copy();
  (void)invoicing::sweep_unsettled_invoice_files(roots, [&]() -> std::optional<std::set<fs::path>> {
    if (!database) return std::nullopt;
    auto conn = db::pooled_connection(*database);
    if (!conn) return std::nullopt;
    auto held = held_invoice_files(conn->get());
    if (!held) return std::nullopt;
    return std::set<fs::path>(held->begin(), held->end());
  });
}

void register_invoice_document_commands(app::CommandTable& table) {
  // The names in each list follow the order of the function's parameters, so reordering one side
  // calls for the other.
  table.task("prepare_invoice_data", {"sessionIds", "mode"}, prepare_invoice_data);
  table.task("prepare_preview_invoice_data", prepare_preview_invoice_data);
  table.task("save_invoice_pdf", {"sessionId", "pdfBytes", "invoiceNumber", "outputDir", "baseFilename", "mode"},
             save_invoice_pdf);
  table.task("open_invoice_file", {"sessionId"}, open_invoice_file);
  table.task("open_file_path", {"filePath"}, open_file_path);
  table.task("cleanup_orphan_invoices", cleanup_orphan_invoices);
}

}  // namespace tolvarin::commands
