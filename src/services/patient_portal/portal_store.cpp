/*
 * Carries patient, session and invoice data between the practice database and the shapes the
 * portal client sends, and plans invoice deposits from it. Readers fill plain row structs, and
 * functions without database access turn those into payloads, selections or plans. A bulk deposit
 * takes session ids through read_bulk_deposit_rows to select_deposit_items; its preview takes them
 * through read_deposit_preview_rows to build_portal_deposit_plan. Nothing here opens a
 * transaction, so a caller that needs several statements to stand or fall together has to bracket
 * them itself.
 */
#include "services/patient_portal/portal_store.h"

#include <map>
#include <set>
#include <utility>

#include "database/command_errors.h"
#include "database/row_reader.h"
#include "platform/known_folders.h"
#include "util/json.h"
#include "util/portal_ids.h"
#include "util/time_format.h"
#include "util/unicode_text.h"

namespace tolvarin::patient_portal {
namespace {

namespace fs = std::filesystem;

// Lifts a database result into the command layer: an error goes through db::command_error, a value
// is moved out. The void case needs its own branch because there is no value to move.
template <class T>
CommandResult<T> from_sql(db::SqlResult<T> r) {
  if (!r) return std::unexpected(db::command_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The ids as one JSON array, read back by json_each: one statement for any
// number of ids, each existing session once however often it is named.
std::string id_array(std::span<const std::int64_t> ids) {
  // An empty span gives "[]", from which json_each yields no rows, so the IN test matches no
  // session. Ids 3, 3, 8 give "[3,3,8]", and session 3 is still read once because IN only tests
  // membership.
  json::Json a = json::Json::array();
  for (const auto id : ids) a.push_back(id);
  return a.dump();
}

// "2024-03-05T09:30:00" gives "2024-03-05". Without a "T", find returns npos, which substr takes
// as "up to the end", so the whole text comes back.
std::string before_t(std::string_view text) { return std::string(text.substr(0, text.find('T'))); }

// Folds absent and blank into one empty result, so that callers have a single case to test; " F-12
// " gives "F-12".
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = util::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

CommandResult<PortalPatientRow> read_portal_patient(db::Connection& conn, std::int64_t patient_id) {
  auto st = conn.prepare_cached(
      "SELECT first_name, last_name, email, phone, birth_date, address_number, address_type, address_street, "
      "address_postal_code, address_city, created_at FROM patient WHERE id = ?1 AND deleted_at IS NULL");
  if (!st) return std::unexpected(db::command_error(st.error()));
  // The result has two layers: the outer one fails when the read fails, the inner optional is
  // empty when no row matched. They are told apart below because only the second is NotFound.
  auto row = st->query_optional({patient_id}, [](const db::Row& r) {
    PortalPatientRow p;
    // The chain fills p field by field, and finish moves p out, so finish has to stay last.
    return db::RowReader(r)
        .get("first_name", p.first_name)
        .get("last_name", p.last_name)
        .get("email", p.email)
        .get("phone", p.phone)
        .get("birth_date", p.birth_date)
        .get("address_number", p.address_number)
        .get("address_type", p.address_type)
        .get("address_street", p.address_street)
        .get("address_postal_code", p.address_postal_code)
        .get("address_city", p.address_city)
        .get("created_at", p.created_at)
        .finish(std::move(p));
  });
  if (!row) return std::unexpected(db::command_error(row.error()));
  if (!*row) return std::unexpected(CommandError(CommandError::Kind::NotFound, "Resource not found"));
  return std::move(**row);
}

// Looks at presence only, not at the form of the address. Both payload builders below turn an
// absent email into an empty text, so this has to be asked before their result is sent.
bool has_usable_email(const PortalPatientRow& row) { return row.email && !util::trim_white_space(*row.email).empty(); }

std::string patient_since(std::string_view created_at) { return before_t(created_at); }

// The portal knows the patient by a UUID derived from the local id; upload_fields derives it with
// the same function, so both requests name the same patient. Optional columns that are NULL stay
// absent and are left out of the JSON.
PortalPatientPayload activation_payload(std::int64_t patient_id, const PortalPatientRow& row) {
  return PortalPatientPayload{
      .desktop_patient_id = util::portal_patient_uuid(patient_id),
      .first_name = row.first_name,
      .last_name = row.last_name,
      .email = row.email.value_or(""),
      .phone = row.phone,
      .birth_date = row.birth_date,
      .address = join_address(row.address_number, row.address_type, row.address_street),
      .city = row.address_city,
      .postal_code = row.address_postal_code,
      .patient_since = patient_since(row.created_at),
  };
}

InvoiceUpload upload_fields(std::int64_t patient_id, const PortalPatientRow& row, std::string ref,
                            std::uint64_t amount_minor, std::string session_date) {
  // The initialisers must follow the member order of InvoiceUpload, so reordering that struct
  // means reordering these lines too.
  return InvoiceUpload{
      .desktop_patient_id = util::portal_patient_uuid(patient_id),
      .first_name = row.first_name,
      .last_name = row.last_name,
      .email = row.email.value_or(""),
      .patient_since = patient_since(row.created_at),
      .ref = std::move(ref),
      .amount_cents = amount_minor,
      .session_date = std::move(session_date),
      .phone = row.phone,
      .birth_date = row.birth_date,
      .address = join_address(row.address_number, row.address_type, row.address_street),
      .city = row.address_city,
      .postal_code = row.address_postal_code,
  };
}

// Overwrites whatever identifiers the patient had, unlike mark_invoice_deposited, which fills in
// the patient id only where none is stored. Success means that the statement ran, not that a row
// matched.
CommandResult<void> store_portal_ids(db::Connection& conn, std::int64_t patient_id, std::string_view portal_patient_id,
                                     std::string_view portal_token_id, std::string_view now) {
  auto st = conn.prepare_cached(
      "UPDATE patient SET portal_patient_id = ?1, portal_token_id = ?2, updated_at = ?3 WHERE id = ?4");
  if (!st) return std::unexpected(db::command_error(st.error()));
  auto done = st->execute({portal_patient_id, portal_token_id, now, patient_id});
  if (!done) return std::unexpected(db::command_error(done.error()));
  return {};
}

CommandResult<void> check_portal_space(db::Connection& conn, std::int64_t patient_id,
                                       std::string_view portal_patient_id) {
  auto stored = conn.query_optional("SELECT portal_patient_id FROM patient WHERE id = ?1 AND deleted_at IS NULL",
                                    {patient_id}, [](const db::Row& r) { return r.opt_text("portal_patient_id"); });
  if (!stored) return std::unexpected(db::command_error(stored.error()));
  // Each dereference peels one layer: no live patient row, then a NULL column, then the stored
  // text. The order matters, since reading through an empty optional is undefined. All three cases
  // give the same error, so the caller does not learn which one applied.
  if (!*stored || !**stored || ***stored != portal_patient_id) {
    return std::unexpected(CommandError::validation("portalPatientId", "not the portal space of this patient"));
  }
  return {};
}

// date_start is sorted as text, which follows time as long as the stored texts share one format.
CommandResult<std::vector<PortalSessionRow>> list_portal_sessions(db::Connection& conn, std::int64_t patient_id) {
  auto st = conn.prepare_cached(
      "SELECT id, date_start, duration_min, modality, status, invoice_number FROM session WHERE patient_id = ?1 "
      "ORDER BY date_start ASC");
  if (!st) return std::unexpected(db::command_error(st.error()));
  return from_sql(st->query_all({patient_id}, [](const db::Row& r) {
    PortalSessionRow s;
    return db::RowReader(r)
        .get("id", s.id)
        .get("date_start", s.date_start)
        .get("duration_min", s.duration_min)
        .get("modality", s.modality)
        .get("status", s.status)
        .get("invoice_number", s.invoice_number)
        .finish(std::move(s));
  }));
}

PortalAppointment to_portal_appointment(const PortalSessionRow& row) {
  // "upcoming" is the fallback for an absent status and for any value not named below; the
  // session's date plays no part. An empty optional compares unequal to every text, so no separate
  // null check is needed.
  std::string status = "upcoming";
  if (row.status == "completed" || row.status == "no_show") {
    status = "past";
  } else if (row.status == "cancelled") {
    status = "cancelled";
  }
  // Only "remote" becomes "visio"; an absent modality or any other value goes out as "cabinet".
  return PortalAppointment{
      .desktop_session_id = util::portal_session_uuid(row.id),
      // The stored wall-clock time goes out with the mark "Z", unconverted:
      // the portal reads it so.
      .scheduled_at = util::normalize_timestamp_utc(row.date_start),
      .duration_minutes = row.duration_min,
      .mode = row.modality == "remote" ? "visio" : "cabinet",
      .status = std::move(status),
      .invoice_ref = row.invoice_number,
  };
}

// With the home folder /home/u, "invoices/a.pdf" becomes "/home/u/invoices/a.pdf". An absolute
// path returns before the home folder is looked up, so it resolves even when that lookup would
// fail. Nothing checks that the file exists, and ".." parts are kept.
std::expected<fs::path, std::string> resolve_invoice_pdf_path(std::string_view path) {
  const fs::path p{std::string(path)};
  if (p.is_absolute()) return p;
  auto home = platform::known_folder("home", {});
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / p;
}

CommandResult<std::vector<std::string>> stored_invoice_paths(db::Connection& conn, std::int64_t patient_id,
                                                             std::string_view invoice_ref) {
  // invoice_ref must equal the stored number exactly, with no trimming on either side. The NOT
  // NULL condition keeps sessions without a file away from the plain text read in the row
  // callback.
  return from_sql(
      conn.query_all("SELECT invoice_file_path FROM session WHERE patient_id = ?1 AND invoice_number = ?2 AND "
                     "invoice_file_path IS NOT NULL",
                     {patient_id, invoice_ref}, [](const db::Row& r) { return r.text("invoice_file_path"); }));
}

// Compares path texts only: "/a/b/../c.pdf" equals "/a/c.pdf", but links are not followed and the
// disk is not touched. A path that cannot be resolved counts as no match, whether it is the wanted
// one or a stored one.
bool names_stored_invoice(std::string_view pdf_path, std::span<const std::string> stored) {
  auto wanted = resolve_invoice_pdf_path(pdf_path);
  if (!wanted) return false;
  const fs::path target = wanted->lexically_normal();
  for (const auto& s : stored) {
    // select_deposit_items hands out trimmed paths, so without this trim a path stored with a
    // stray blank would not match its own item.
    auto candidate = resolve_invoice_pdf_path(util::trim_white_space(s));
    if (candidate && candidate->lexically_normal() == target) return true;
  }
  return false;
}

// Runs two updates without a transaction of its own: an error from the second is returned after
// the first has already marked the sessions, and only a transaction of the caller can take both
// back.
CommandResult<void> mark_invoice_deposited(db::Connection& conn, std::int64_t patient_id, std::string_view invoice_ref,
                                           std::string_view now, std::string_view portal_patient_id) {
  // Only this patient's sessions: invoice numbers are not unique across
  // patients, and a marked session can no longer be changed.
  auto marked = conn.execute(
      "UPDATE session SET billing_status = 'paid', portal_invoice_uploaded_at = ?2, updated_at = ?2 "
      "WHERE invoice_number = ?1 AND patient_id = ?3",
      {invoice_ref, now, patient_id});
  if (!marked) return std::unexpected(db::command_error(marked.error()));
  // The IS NULL condition keeps an identifier that is already stored. Touching no row is therefore
  // a normal outcome and not an error.
  auto kept = conn.execute(
      "UPDATE patient SET portal_patient_id = ?1, updated_at = ?2 WHERE id = ?3 AND portal_patient_id IS NULL",
      {portal_patient_id, util::now_text(), patient_id});
  if (!kept) return std::unexpected(db::command_error(kept.error()));
  return {};
}

CommandResult<std::vector<BulkDepositRow>> read_bulk_deposit_rows(db::Connection& conn,
                                                                  std::span<const std::int64_t> ids) {
  // The billed amount wins over the tariff, and 0 stands in when both are NULL; a billed amount of
  // 0 stays 0. There is no ORDER BY, so rows need not come in the order of the ids.
  return from_sql(conn.query_all(
      "SELECT s.patient_id, s.invoice_number, s.invoice_file_path, "
      "COALESCE(s.billed_amount_minor, s.tariff_amount_minor, 0) AS amount_minor, s.currency, s.date_start "
      "FROM session s WHERE s.id IN (SELECT value FROM json_each(?1))",
      {id_array(ids)}, [](const db::Row& r) {
        BulkDepositRow b;
        std::string date_start;
        auto out = db::RowReader(r)
                       .get("patient_id", b.patient_id)
                       .get("invoice_number", b.invoice_number)
                       .get("invoice_file_path", b.invoice_file_path)
                       .get("amount_minor", b.amount_minor)
                       .get("currency", b.currency)
                       .get("date_start", date_start)
                       .finish(std::move(b));
        // date_start is no member of the row, so its shortened form is set on the finished row,
        // after b has been moved away.
        if (out) out->session_date = before_t(date_start);
        return out;
      }));
}

// The first row of a patient and number wins, with its file, amount and date. Patient 1 with "F-1"
// and " F-1 " and patient 2 with "F-1", all with files, give two items; a further row without a
// number makes skipped 1.
DepositSelection select_deposit_items(const std::vector<BulkDepositRow>& rows) {
  DepositSelection out;
  std::set<std::pair<std::int64_t, std::string>> taken;
  for (const auto& row : rows) {
    auto number = trimmed(row.invoice_number);
    auto file = trimmed(row.invoice_file_path);
    // Tested before the number is claimed in `taken`, so a row that lacks its file does not block
    // a later complete row of the same invoice.
    if (!number || !file) {
      ++out.skipped;
      continue;
    }
    // The same number of another patient is another invoice.
    if (!taken.emplace(row.patient_id, *number).second) continue;
    // The set holds its own copy of the number, so moving it here is fine. A negative amount
    // becomes 0 before the cast, since -1 would otherwise turn into 18446744073709551615.
    out.items.push_back(BulkDepositItem{
        .pdf_path = std::move(*file),
        .invoice_ref = std::move(*number),
        .currency = row.currency,
        .session_date = row.session_date,
        .patient_id = row.patient_id,
        .amount_minor = row.amount_minor < 0 ? 0 : static_cast<std::uint64_t>(row.amount_minor),
    });
  }
  return out;
}

CommandResult<std::vector<std::int64_t>> list_undeposited_session_ids(db::Connection& conn, std::int64_t patient_id) {
  // The join keeps deleted patients out, and a session leaves this list once
  // mark_invoice_deposited sets its upload time. SQLite's one-argument TRIM strips spaces only, so
  // a number made of a single tab still passes here; select_deposit_items applies its own check to
  // the rows.
  return from_sql(
      conn.query_all("SELECT s.id FROM session s JOIN patient p ON p.id = s.patient_id WHERE s.patient_id = ?1 "
                     "AND p.deleted_at IS NULL AND s.invoice_number IS NOT NULL AND TRIM(s.invoice_number) <> '' "
                     "AND s.invoice_file_path IS NOT NULL AND TRIM(s.invoice_file_path) <> '' "
                     "AND s.portal_invoice_uploaded_at IS NULL ORDER BY s.date_start ASC",
                     {patient_id}, [](const db::Row& r) { return r.int64("id"); }));
}

CommandResult<std::vector<DepositPreviewRow>> read_deposit_preview_rows(db::Connection& conn,
                                                                        std::span<const std::int64_t> ids) {
  // Joining NULL with || gives NULL in SQLite, hence the COALESCE on each name. The outer TRIM
  // removes the blank left over when one name is missing; with both missing the name is empty.
  return from_sql(conn.query_all(
      "SELECT s.patient_id, TRIM(COALESCE(p.first_name, '') || ' ' || COALESCE(p.last_name, '')) AS patient_name, "
      "s.invoice_number, (p.portal_patient_id IS NOT NULL) AS has_portal_space FROM session s "
      "JOIN patient p ON p.id = s.patient_id WHERE s.id IN (SELECT value FROM json_each(?1))",
      {id_array(ids)}, [](const db::Row& r) {
        DepositPreviewRow d;
        std::int64_t space = 0;
        auto out = db::RowReader(r)
                       .get("patient_id", d.patient_id)
                       .get("patient_name", d.patient_name)
                       .get("invoice_number", d.invoice_number)
                       .get("has_portal_space", space)
                       .finish(std::move(d));
        // SQLite has no boolean type: IS NOT NULL yields 0 or 1, which is read as an integer and
        // converted here.
        if (out) out->has_portal_space = space != 0;
        return out;
      }));
}

// Counts distinct invoice numbers per patient. If patient 7 has no space and rows "F-1", "F-1 "
// and "F-2", and patient 3 has a space and "F-1", the plan lists 3 with one invoice and 7 with
// two, deposit_count 3 and spaces_to_create 1. The map orders patients by id.
PortalDepositPlan build_portal_deposit_plan(const std::vector<DepositPreviewRow>& rows) {
  struct Group {
    std::string name;
    bool has_space = false;
    std::set<std::string> numbers;
  };
  std::map<std::int64_t, Group> groups;
  for (const auto& row : rows) {
    auto number = trimmed(row.invoice_number);
    if (!number) continue;
    // A group is made only once a row has a usable number, so every listed patient has at least
    // one invoice. The name comes from the first such row.
    auto [it, fresh] = groups.try_emplace(row.patient_id);
    if (fresh) it->second.name = row.patient_name;
    it->second.has_space = it->second.has_space || row.has_portal_space;
    it->second.numbers.insert(std::move(*number));
  }
  PortalDepositPlan plan;
  for (auto& [id, g] : groups) {
    const PortalDepositPatient p{.patient_id = id,
                                 .patient_name = std::move(g.name),
                                 .invoice_count = static_cast<std::uint32_t>(g.numbers.size()),
                                 .will_create_space = !g.has_space};
    plan.deposit_count += p.invoice_count;
    if (p.will_create_space) ++plan.spaces_to_create;
    plan.patients.push_back(p);
  }
  return plan;
}

}  // namespace tolvarin::patient_portal
