#pragma once
// The invoice settings file invoice_setting.json and the SMTP password sealed
// inside it.
//
// Every member is stored in clear except the SMTP password, which is stored
// as "enc1:" followed by the Base64 of nonce (12 bytes), AES-256-GCM
// ciphertext and tag, under a key derived from the database's master key. It
// can therefore be sealed and opened only while the database is unlocked, and
// only under the master key of the database it was sealed for: a settings
// file copied beside another database keeps its members but not its password.
//
// Reading never creates or rewrites the file; a missing file reads as the
// defaults. Saving writes the whole file through write_atomic (owner-only),
// so a failed save leaves the previous file whole. Failures are plain texts.
// Nothing is cached and no lock is taken: the last save wins.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/invoicing/invoice_settings.h"
#include "util/json.h"
#include "util/secret.h"

namespace tolvarin::invoicing {

inline constexpr std::string_view kInvoiceSettingsFileName = "invoice_setting.json";
inline constexpr std::string_view kSealedPasswordPrefix = "enc1:";
inline constexpr std::string_view kLockedPasswordSaveRefusal =
    "La base de données doit être déverrouillée pour sauvegarder des identifiants SMTP.";

// What the stored SMTP password turned out to be when it was revealed.
enum class SmtpPasswordState : std::uint8_t {
  None,        // no password stored
  Sealed,      // sealed and opened with this database's key
  Clear,       // an older password stored in clear (sealed at the next save while unlocked)
  Locked,      // sealed, but the database is locked: not revealed
  Unreadable,  // sealed, and it does not open with this database's key
};
inline constexpr std::array<std::string_view, 5> kSmtpPasswordStateNames{"none", "sealed", "clear", "locked",
                                                                         "unreadable"};
inline std::span<const std::string_view> choice_names(SmtpPasswordState) { return kSmtpPasswordStateNames; }

struct RevealedInvoiceSettings {
  InvoiceSettings settings;  // smtp_password: the clear password, or empty
  SmtpPasswordState password = SmtpPasswordState::None;
};

// The stored settings, the password in its stored form. No file (or a path
// whose metadata cannot be read): the defaults. A file that cannot be read
// gives the system's error text, one that does not decode the reader's.
[[nodiscard]] std::expected<InvoiceSettings, std::string> read_invoice_settings_file(const std::filesystem::path& file);

// The stored settings with the password revealed: a sealed password is opened
// with the master key (empty when there is no key or it does not open), any
// other stored password is handed out as stored.
[[nodiscard]] std::expected<RevealedInvoiceSettings, std::string> read_invoice_settings(
    const std::filesystem::path& file, const std::optional<util::Key32>& master_key);

// Saves `settings` as received from the interface. Its password decides what
// is stored: empty keeps the stored one (an older clear one is sealed now when
// the key is there), a text beginning with "enc1:" is stored as it is, any
// other text is sealed — refused while locked (kLockedPasswordSaveRefusal).
// Creates the file's folders. Answers what was written, password revealed.
[[nodiscard]] std::expected<RevealedInvoiceSettings, std::string> save_invoice_settings(
    const std::filesystem::path& file, const InvoiceSettings& settings, const std::optional<util::Key32>& master_key);

// The AES-256 key of the sealed password: one SHA-256 over the 32 master-key
// bytes followed by a fixed, versioned 27-byte label of this purpose. Stored
// files depend on it: never change either.
[[nodiscard]] util::Key32 derive_credential_key(const util::Key32& master_key);

// "enc1:" and the Base64 of nonce, ciphertext and tag; a fresh nonce each time.
[[nodiscard]] std::expected<std::string, std::string> encrypt_credential(const util::Key32& credential_key,
                                                                         std::string_view password);

// The clear password, or why it does not open ("missing enc1: prefix",
// "base64 decode failed: …", "blob too short (missing nonce)",
// "decrypt_credential failed: …", "utf8 decode failed: …").
[[nodiscard]] std::expected<std::string, std::string> decrypt_credential(const util::Key32& credential_key,
                                                                         std::string_view sealed);

}  // namespace tolvarin::invoicing
