#include "services/invoicing/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "util/aes_gcm.h"
#include "util/base64.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/search_text.h"
#include "util/regular_file.h"
#include "util/sha256.h"
#include "util/unique_fd.h"
#include "util/write_atomic.h"

namespace tolvarin::invoicing {
namespace {

// Names this purpose and its version; fixed once: every sealed password
// depends on it.
constexpr std::string_view kCredentialKeyLabel = "tolvarin smtp credential v1";

bool is_sealed(std::string_view password) { return password.starts_with(kSealedPasswordPrefix); }

// The settings are a few dozen short members (a signature's or logo's path,
// not the picture): a file larger than this is not one the program wrote.
constexpr std::uint64_t kMaxSettingsFileBytes = std::uint64_t{1} << 20;

// The whole file, or the system's error text (or what the file was). Read
// into one buffer, which the caller wipes: an older file may hold the SMTP
// password in clear.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& file) {
  auto text = util::read_regular_file(file, kMaxSettingsFileBytes);
  if (!text) return std::unexpected(text.error().cause());
  return std::move(*text);
}

// The record's password revealed by the rules of read_invoice_settings.
RevealedInvoiceSettings reveal(InvoiceSettings settings, const std::optional<util::Key32>& master_key) {
  RevealedInvoiceSettings out;
  if (settings.smtp_password.empty()) {
    out.password = SmtpPasswordState::None;
  } else if (!is_sealed(settings.smtp_password)) {
    out.password = SmtpPasswordState::Clear;
  } else if (!master_key) {
    out.password = SmtpPasswordState::Locked;
    util::secure_wipe(settings.smtp_password);
    settings.smtp_password.clear();
  } else {
    auto opened = decrypt_credential(derive_credential_key(*master_key), settings.smtp_password);
    util::secure_wipe(settings.smtp_password);
    if (opened) {
      settings.smtp_password = std::move(*opened);
      out.password = SmtpPasswordState::Sealed;
    } else {
      settings.smtp_password.clear();
      out.password = SmtpPasswordState::Unreadable;
    }
  }
  out.settings = std::move(settings);
  return out;
}

}  // namespace

std::expected<InvoiceSettings, std::string> read_invoice_settings_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return default_invoice_settings();
  auto text = read_whole_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto settings = invoice_settings_from_text(*text);
  util::secure_wipe(*text);
  return settings;
}

std::expected<RevealedInvoiceSettings, std::string> read_invoice_settings(
    const std::filesystem::path& file, const std::optional<util::Key32>& master_key) {
  auto stored = read_invoice_settings_file(file);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return reveal(std::move(*stored), master_key);
}

std::expected<RevealedInvoiceSettings, std::string> save_invoice_settings(
    const std::filesystem::path& file, const InvoiceSettings& settings, const std::optional<util::Key32>& master_key) {
  InvoiceSettings to_store = settings;
  if (to_store.smtp_password.empty()) {
    // The one member taken over from the file; a file that cannot be read
    // counts as the defaults, so a password stored there is lost.
    auto stored = read_invoice_settings_file(file);
    if (stored) to_store.smtp_password = std::move(stored->smtp_password);
  }
  // A clear password is sealed before it touches the disk: a new one from
  // the form, or one an older file kept in clear (when the key is there).
  if (!to_store.smtp_password.empty() && !is_sealed(to_store.smtp_password)) {
    const bool is_new = !settings.smtp_password.empty();
    if (master_key) {
      auto sealed = encrypt_credential(derive_credential_key(*master_key), to_store.smtp_password);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      util::secure_wipe(to_store.smtp_password);
      to_store.smtp_password = std::move(*sealed);
    } else if (is_new) {
      return std::unexpected(std::string(kLockedPasswordSaveRefusal));
    }
  }

  if (const std::error_code ec = util::create_private_directories(file.parent_path()); ec) {
    return std::unexpected(ec.message());
  }
  if (auto written = util::write_atomic(file, invoice_settings_file_text(to_store)); !written) {
    return std::unexpected(written.error().message());
  }
  return reveal(std::move(to_store), master_key);
}

util::Key32 derive_credential_key(const util::Key32& master_key) {
  static_assert(kCredentialKeyLabel.size() == 27);
  util::SecretBytes joined(master_key.size() + kCredentialKeyLabel.size());
  std::copy(master_key.span().begin(), master_key.span().end(), joined.data());
  std::copy(kCredentialKeyLabel.begin(), kCredentialKeyLabel.end(), joined.data() + master_key.size());
  auto digest = util::sha256(joined.view());
  util::Key32 key(std::span<const std::uint8_t, 32>(digest.data(), 32));
  util::secure_wipe(digest.data(), digest.size());
  return key;
}

std::expected<std::string, std::string> encrypt_credential(const util::Key32& credential_key,
                                                           std::string_view password) {
  const auto nonce = util::random_array<util::kGcmNonceSize>();
  auto sealed = util::aes256_gcm_seal(
      credential_key, nonce, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  if (!sealed) return std::unexpected("encrypt_credential failed: " + sealed.error());
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return std::string(kSealedPasswordPrefix) + util::base64_encode(blob);
}

std::expected<std::string, std::string> decrypt_credential(const util::Key32& credential_key, std::string_view sealed) {
  if (!is_sealed(sealed)) return std::unexpected("missing enc1: prefix");
  auto blob = util::base64_decode(sealed.substr(kSealedPasswordPrefix.size()));
  if (!blob) return std::unexpected("base64 decode failed: " + blob.error());
  if (blob->size() < util::kGcmNonceSize) return std::unexpected("blob too short (missing nonce)");
  const std::span<const std::uint8_t> bytes(*blob);
  auto opened =
      util::aes256_gcm_open(credential_key, bytes.first<util::kGcmNonceSize>(), bytes.subspan(util::kGcmNonceSize));
  if (!opened) return std::unexpected("decrypt_credential failed: " + opened.error());
  if (!util::is_valid_utf8(opened->view())) return std::unexpected("utf8 decode failed: invalid utf-8 sequence");
  return std::string(opened->view());
}

}  // namespace tolvarin::invoicing
