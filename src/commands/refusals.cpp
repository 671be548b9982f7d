/*
 * Keeps the refusals in one constant table and builds the answers, the log entries and the
 * TypeScript contract from it. Lookup is plain indexing by enum value, so a compile-time check
 * holds the rows in enum order. A failed unlock goes through refuse_unlock, which picks the log
 * event by kind, then takes the report code, level and answer from the row. The contract is
 * written from the same rows, so a text changed in the table changes the command's answer and the
 * page's classifier together.
 */
#include "commands/refusals.h"

#include <array>

#include "util/log.h"

namespace tolvarin::commands {
namespace {

// The table row keeps only a span over these, so they need storage that lasts as long as the
// table.
constexpr std::array<std::string_view, 3> kMigrationPrefixes{
    "migration failed: ", "migration resume failed: ", "migration error: "};

// The row's position is its lookup key. Rows left out at the end would be value-initialised with
// kind 0, which the order check rejects.
constexpr std::array<RefusalEntry, 14> kTable{{
    {Refusal::InvalidMasterPassword,
     "invalid_master_password",
     "invalid master password",
     {},
     "db.unlock.invalid_password",
     ReportLevel::Warning},
    {Refusal::SchemaFromNewerVersion,
     "schema_from_newer_version",
     "database schema from newer app version",
     {},
     "db.unlock.schema_from_newer_version",
     ReportLevel::Warning},
    {Refusal::MigrationFailed, "migration_failed", "", kMigrationPrefixes, "db.unlock.failed", ReportLevel::Error},
    {Refusal::UnlockFailed, "unlock_failed", "", {}, "db.unlock.failed", ReportLevel::Error},
    {Refusal::PasswordRequired, "password_required", "password required", {}, "", ReportLevel::Error},
    {Refusal::CurrentPasswordRequired,
     "current_password_required",
     "current password required",
     {},
     "",
     ReportLevel::Error},
    {Refusal::NewPasswordRequired, "new_password_required", "new password required", {}, "", ReportLevel::Error},
    {Refusal::InvalidCurrentPassword,
     "invalid_current_password",
     "invalid current password",
     {},
     "",
     ReportLevel::Error},
    {Refusal::InvalidPassword, "invalid_password", "invalid password", {}, "", ReportLevel::Error},
    {Refusal::PasswordTooShort,
     "password_too_short",
     "password must be at least 8 characters",
     {},
     "",
     ReportLevel::Error},
    {Refusal::DatabaseLocked, "database_locked", "database is locked", {}, "", ReportLevel::Error},
    {Refusal::InvalidRecoveryCode, "invalid_recovery_code", "invalid recovery code", {}, "", ReportLevel::Error},
    {Refusal::NotRecoverySession, "not_recovery_session", kNotRecoverySession, {}, "", ReportLevel::Error},
    {Refusal::BiometricUnlockFailed, "biometric_unlock_failed", "biometric unlock failed", {}, "", ReportLevel::Error},
}};

// Swapping the rows for PasswordRequired (4) and CurrentPasswordRequired (5) would put kind 5 at
// index 4, and the build would stop.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "the refusal table lists every refusal in the order of the enum");

void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    // Only quotes and backslashes are escaped, so it's becomes 'it\'s'; a line break would be
    // copied raw, so table texts must stay on one line.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::span<const RefusalEntry> refusal_table() { return kTable; }

const RefusalEntry& refusal(Refusal kind) { return kTable[static_cast<std::size_t>(kind)]; }

// Gives an empty string for MigrationFailed and UnlockFailed, whose answer is the cause.
std::string refusal_text(Refusal kind) { return std::string(refusal(kind).text); }

std::string refuse_unlock(const UnlockError& error) {
  const RefusalEntry& entry = refusal(error.kind);
  switch (error.kind) {
    case Refusal::InvalidMasterPassword:
      log::warn("unlock", "unlock rejected", {{"reason", log::display("invalid_master_password")}});
      break;
    case Refusal::SchemaFromNewerVersion:
      log::warn("unlock", "unlock rejected", {{"reason", log::display("schema_from_newer_version")}});
      break;
    default:
      log::error("db", "unlock_database failed", {{"error", log::display(error.cause)}});
      break;
  }
  report_failure("unlock", entry.report_code, entry.level, "unlock_database");
  // An empty text marks the kinds where the cause itself is the answer.
  return entry.text.empty() ? error.cause : std::string(entry.text);
}

std::string refusal_contract() {
  std::string texts = "export const refusalTexts = {\n";
  std::string prefixes = "export const refusalPrefixes = {\n";
  for (const RefusalEntry& entry : kTable) {
    // The two checks are independent: MigrationFailed appears only among the prefixes, and
    // UnlockFailed, with neither text nor prefixes, in neither object.
    if (!entry.text.empty()) {
      texts += "  " + std::string(entry.name) + ": ";
      append_quoted(texts, entry.text);
      texts += ",\n";
    }
    if (!entry.prefixes.empty()) {
      prefixes += "  " + std::string(entry.name) + ": [";
      for (std::size_t i = 0; i < entry.prefixes.size(); ++i) {
        if (i > 0) prefixes += ", ";
        append_quoted(prefixes, entry.prefixes[i]);
      }
      prefixes += "],\n";
    }
  }
  texts += "} as const;\n";
  prefixes += "} as const;\n";
  return texts + "\n" + prefixes;
}

}  // namespace tolvarin::commands
