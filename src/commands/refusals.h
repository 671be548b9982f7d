#pragma once
// The refusals of the unlock and password commands, typed from where they
// arise up to the command and written out once, here: the text the command
// answers with, and for the unlock the error-telemetry code and level. The
// interface's generated contract carries the same texts (refusal_contract),
// so the page sorts a refusal with one classifier and never searches for a
// phrase of its own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commands/failure_report.h"

namespace tolvarin::commands {

inline constexpr std::string_view kNotRecoverySession =
    "password reset is only allowed after unlocking with a recovery code";

enum class Refusal : std::uint8_t {
  // The unlock.
  InvalidMasterPassword,   // the password (or its key) does not open the database
  SchemaFromNewerVersion,  // written by a newer version of the program
  MigrationFailed,         // a conversion or schema migration failed (the password was right)
  UnlockFailed,            // anything else: a damaged or unreadable file, the pool...
  // The password and recovery commands.
  PasswordRequired,
  CurrentPasswordRequired,
  NewPasswordRequired,
  InvalidCurrentPassword,
  InvalidPassword,  // the master-key file does not open with the current password
  PasswordTooShort,
  DatabaseLocked,
  InvalidRecoveryCode,
  NotRecoverySession,
  BiometricUnlockFailed,
};

struct RefusalEntry {
  Refusal kind;
  std::string_view name;  // the page's name for it ("invalid_master_password")
  // The refusal as answered; empty: the cause is answered as it is.
  std::string_view text;
  // Causes of this kind begin with one of these (for the page's classifier).
  std::span<const std::string_view> prefixes;
  // The unlock's report to the error telemetry; empty: none.
  std::string_view report_code;
  ReportLevel level = ReportLevel::Error;
};

// Every refusal, in the order of the enum.
std::span<const RefusalEntry> refusal_table();
const RefusalEntry& refusal(Refusal kind);

// The answer for a refusal of a fixed text.
std::string refusal_text(Refusal kind);

// A failed unlock: its kind and the cause as the opening gave it.
struct UnlockError {
  Refusal kind = Refusal::UnlockFailed;
  std::string cause;
};

// Logs and reports a failed unlock, and gives the text to answer:
//   - a wrong password or key: warn "unlock rejected" (reason
//     "invalid_master_password"), "db.unlock.invalid_password";
//   - a newer schema: warn "unlock rejected" (reason
//     "schema_from_newer_version"), "db.unlock.schema_from_newer_version";
//   - anything else, a failed conversion, a damaged file or a file the
//     program may not read included: error "unlock_database failed" with the
//     cause, "db.unlock.failed", and the cause as the answer — telling the
//     practitioner the password is wrong would send them toward a reset that
//     destroys the data.
std::string refuse_unlock(const UnlockError& error);

// The refusal texts and prefixes as TypeScript, for the interface's contract.
std::string refusal_contract();

}  // namespace tolvarin::commands
