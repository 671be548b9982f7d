/*
 * Writes reproducible practice data and compares copies of it, in a database or a folder tree.
 * fill_practice() inserts a tariff, patients, sessions with their notes and one setting in a
 * single transaction, drawing its words from a seeded generator, and write_invoice_files() does
 * the like for files. first_difference() pairs the two databases' tables by name and steps through
 * their rows together, turning each value into a tagged byte string with cell();
 * first_tree_difference() reads both trees into maps. Both stop at the first mismatch.
 */
#include "support/practice_data.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <vector>

namespace tolvarin::test {
namespace {

// Records a failure but lets the filling go on, so one bad insert does not hide the next.
void check(const db::SqlResult<std::int64_t>& r) {
  if (!r) ADD_FAILURE() << r.error().message;
}

// `chars` counts bytes, so an accented letter counts as two. Whole words are added until that
// length is reached, which can overshoot by up to nine bytes; 0 gives an empty text.
std::string words(std::mt19937& rng, int chars) {
  static const char* kWords[] = {"séance",   "patient", "anxiété", "sommeil",  "travail", "famille", "relation",
                                 "objectif", "progrès", "émotion", "souvenir", "rêve",    "colère",  "calme"};
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (static_cast<int>(out.size()) < chars) {
    if (!out.empty()) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

struct Table {
  std::string name;
  std::string sql;
};

// Sorted by name, so that two databases with the same tables give lists that match index by index.
// A failed read adds a test failure and returns no tables.
std::vector<Table> tables_of(db::Connection& conn) {
  // The planner's statistics are left out: the program gathers them anew as
  // it opens and closes a file, they are not the practice's data.
  auto rows = conn.query_all("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                             "'sqlite_stat%' ORDER BY name",
                             {},
                             [](const db::Row& r) -> db::SqlResult<Table> {
                               auto name = r.text("name");
                               if (!name) return std::unexpected(name.error());
                               auto sql = r.opt_text("sql");
                               if (!sql) return std::unexpected(sql.error());
                               return Table{*name, sql->value_or("")};
                             });
  if (!rows) {
    ADD_FAILURE() << rows.error().message;
    return {};
  }
  return *rows;
}

// Puts the type code before the value, so that equal-looking values of different types stay apart:
// the integer 60 becomes "160", the text 60 becomes "360" and NULL is just "5".
std::string cell(sqlite3_stmt* st, int i) {
  const int type = sqlite3_column_type(st, i);
  std::string out;
  out.push_back(static_cast<char>('0' + type));
  if (type == SQLITE_NULL) return out;
  if (type == SQLITE_INTEGER) {
    out.append(std::to_string(sqlite3_column_int64(st, i)));
    return out;
  }
  if (type == SQLITE_FLOAT) {
    // The raw bytes are kept rather than a printed number, which could round away a difference.
    const double d = sqlite3_column_double(st, i);
    char bytes[sizeof d];
    std::memcpy(bytes, &d, sizeof d);
    out.append(bytes, sizeof d);
    return out;
  }
  const auto* data = static_cast<const char*>(
      type == SQLITE_BLOB ? sqlite3_column_blob(st, i) : static_cast<const void*>(sqlite3_column_text(st, i)));
  // Asked for after the text or blob call, as SQLite advises, so the length matches the form just
  // fetched.
  const int n = sqlite3_column_bytes(st, i);
  if (data != nullptr) out.append(data, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void fill_practice(db::Connection& conn, const PracticeSize& size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  const std::string now = "2026-01-01T00:00:00+00:00";
  check(
      conn.execute("INSERT INTO tariff (legacy_id, label, amount, amount_minor, currency, is_active, created_at) "
                   "VALUES ('tariff-practice', 'Séance individuelle', 60, 6000, 'EUR', 1, ?1)",
                   {now}));
  const std::int64_t tariff = conn.last_insert_rowid();
  {
    auto st = conn.prepare(
        "INSERT INTO patient (legacy_id, first_name, last_name, email, phone, birth_date, tags, created_at, "
        "updated_at, address, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10)");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    for (int p = 1; p <= size.patients; ++p) {
      char birth[16];
      // Months run from 1 to 9 and days from 10 to 19: patient 50 gets 1980-06-10.
      std::snprintf(birth, sizeof birth, "1980-%02d-%02d", 1 + p % 9, 10 + p % 10);
      check(st->execute(
          {std::string("patient-") + std::to_string(p), std::string("Prénom") + std::to_string(p),
           std::string("Nom") + std::to_string(p % 997), std::string("p") + std::to_string(p) + "@example.org",
           std::string("06") + std::to_string(10000000 + p), std::string(birth), "[\"suivi\"]", now,
           "{\"city\":\"Lyon\"}", p % 3 == 0 ? std::optional<std::string>(words(rng, 80)) : std::nullopt}));
    }
  }
  {
    auto session = conn.prepare(
        "INSERT INTO session (legacy_id, patient_id, date_start, duration_min, modality, motive, status, "
        "payment_status, billing_status, tariff_id, tariff_amount, tariff_amount_minor, billed_amount, "
        "billed_amount_minor, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 50, ?4, 'follow_up', ?5, ?6, ?7, ?8, 60, 6000, ?9, ?10, ?11, ?11)");
    ASSERT_TRUE(session.has_value()) << session.error().message;
    auto note = conn.prepare(
        "INSERT INTO session_note (legacy_id, session_id, patient_id, session_date, content_raw, content_rich, "
        "content_hash, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
    ASSERT_TRUE(note.has_value()) << note.error().message;
    for (int s = 1; s <= size.sessions; ++s) {
      // Counts on the patients above having ids 1 to size.patients, as they do when the table was
      // empty. With 50 patients, session 49 goes to patient 50 and session 50 to patient 1; max()
      // avoids a division by zero when there are none.
      const int patient = 1 + s % std::max(1, size.patients);
      // Days stop at 28 so that every month has them. Session 50 starts at 2025-03-23T08h30.
      const int day = s % 28 + 1;
      const int month = s % 12 + 1;
      char date[32];
      std::snprintf(date, sizeof date, "2025-%02d-%02dT%02dh%02d", month, day, 8 + s % 10, (s % 4) * 15);
      const bool paid = s % 3 == 0;
      check(session->execute({std::string("session-") + std::to_string(s), patient, std::string(date),
                              s % 5 == 0 ? "remote" : "in_person", s % 17 == 0 ? "cancelled" : "completed",
                              paid ? "paid" : "unpaid", paid ? "paid" : "pending", tariff, paid ? 60.0 : 0.0,
                              paid ? 6000 : 0, now}));
      // Taken before the note is inserted, which would change the connection's last row id.
      const std::int64_t id = conn.last_insert_rowid();
      const std::string text = words(rng, size.note_chars);
      check(note->execute({std::string("note-") + std::to_string(s), id, patient, 1735689600 + s * 3600, text,
                           "<p>" + text + "</p>", std::to_string(std::hash<std::string>{}(text)), now}));
    }
  }
  check(conn.execute("INSERT INTO app_settings (key, value) VALUES ('invoice.series', '{\"prefix\":\"F-\"}')"));
  auto committed = tx->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
}

std::uint64_t write_invoice_files(const std::filesystem::path& folder, int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    // The month has no leading zero: file 13 goes to 2025-2 as F-2025-1013.pdf.
    const auto sub = folder / (std::string("2025-") + std::to_string(1 + i % 12));
    std::filesystem::create_directories(sub);
    std::string body = "%PDF-1.7\n% facture " + std::to_string(i) + "\n";
    std::uniform_int_distribution<int> byte(0, 255);
    const int n = 2000 + static_cast<int>(rng() % 6000);
    // One byte in seven is random and the rest follow the alphabet, so the files are partly
    // compressible and may hold any byte value.
    for (int k = 0; k < n; ++k) body += static_cast<char>(k % 7 == 0 ? byte(rng) : 'a' + k % 26);
    std::ofstream(sub / (std::string("F-2025-") + std::to_string(1000 + i) + ".pdf"), std::ios::binary) << body;
    total += body.size();
  }
  return total;
}

std::string first_difference(db::Connection& a, db::Connection& b) {
  const auto left = tables_of(a);
  const auto right = tables_of(b);
  if (left.size() != right.size())
    return "table count " + std::to_string(left.size()) + " vs " + std::to_string(right.size());
  for (std::size_t t = 0; t < left.size(); ++t) {
    if (left[t].name != right[t].name) return "table " + left[t].name + " vs " + right[t].name;
    // With equal schemas both SELECT * below give the same columns in the same order, so one
    // column count serves both.
    if (left[t].sql != right[t].sql) return "schema of " + left[t].name;
    // A table without rowids (the full-text index's own tables) is read in
    // its primary key's order.
    const bool has_rowid = left[t].sql.find("WITHOUT ROWID") == std::string::npos;
    const std::string sql = "SELECT * FROM \"" + left[t].name + "\"" + (has_rowid ? " ORDER BY rowid" : "");
    sqlite3_stmt* sa = nullptr;
    sqlite3_stmt* sb = nullptr;
    if (sqlite3_prepare_v2(a.raw(), sql.c_str(), -1, &sa, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(b.raw(), sql.c_str(), -1, &sb, nullptr) != SQLITE_OK) {
      // Either handle may still be null here, which sqlite3_finalize accepts as a no-op.
      sqlite3_finalize(sa);
      sqlite3_finalize(sb);
      return "cannot read " + left[t].name;
    }
    std::string difference;
    for (std::int64_t row = 0; difference.empty(); ++row) {
      const int ra = sqlite3_step(sa);
      const int rb = sqlite3_step(sb);
      // Unequal results mean that one side ran out of rows first or that one read failed; with 3
      // rows against 4, this stops at row 3, counted from 0.
      if (ra != rb) {
        difference = left[t].name + ": row count differs at row " + std::to_string(row);
        break;
      }
      if (ra == SQLITE_DONE) break;
      if (ra != SQLITE_ROW) {
        difference = left[t].name + ": read error " + std::to_string(ra);
        break;
      }
      const int columns = sqlite3_column_count(sa);
      for (int c = 0; c < columns; ++c) {
        if (cell(sa, c) != cell(sb, c)) {
          difference = left[t].name + ": row " + std::to_string(row) + " column " + sqlite3_column_name(sa, c);
          // Leaves only the column loop; the row loop then ends because difference is no longer
          // empty.
          break;
        }
      }
    }
    sqlite3_finalize(sa);
    sqlite3_finalize(sb);
    if (!difference.empty()) return difference;
  }
  return {};
}

// Files are keyed by their path relative to each root, so trees in different places can compare
// equal, and a missing root counts as an empty tree. Empty folders are not seen.
std::string first_tree_difference(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto files_of = [](const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[std::filesystem::relative(e.path(), root).string()] =
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
  };
  const auto left = files_of(a);
  const auto right = files_of(b);
  for (const auto& [name, bytes] : left) {
    auto it = right.find(name);
    if (it == right.end()) return "missing on the right: " + name;
    if (it->second != bytes) return "bytes differ: " + name;
  }
  // Shared files were compared above, so only the names need checking here.
  for (const auto& [name, bytes] : right) {
    if (!left.contains(name)) return "missing on the left: " + name;
  }
  return {};
}

}  // namespace tolvarin::test
