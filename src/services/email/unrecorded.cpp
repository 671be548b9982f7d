#include "services/email/unrecorded.h"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include "database/command_errors.h"
#include "database/side_files.h"
#include "services/email/delivery.h"
#include "services/email/jobs.h"
#include "util/aes_gcm.h"
#include "util/file_sync.h"
#include "util/hkdf.h"
#include "util/json.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/write_atomic.h"

namespace tolvarin::email {
namespace {

constexpr std::string_view kUnrecordedTarget = "email";

// Names this purpose and its version; fixed once, since kept files depend on it.
constexpr std::string_view kKeyLabel = "tolvarin:unrecorded-email:v1";
constexpr std::array<std::uint8_t, 5> kHeader{'T', 'L', 'U', 'E', 1};
constexpr std::string_view kSuffix = ".sealed";

// A record holds a handful of ids, two times and an address: anything larger
// is not one of ours and is not read into memory. So many files are never
// written by one practice; the rest waits for the unlock after.
constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxFilesPerUnlock = 1000;

std::expected<std::vector<std::uint8_t>, std::string> read_bounded(const std::filesystem::path& path) {
  auto bytes = util::read_regular_file_bytes(path, kMaxFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

// Whether the job's event rows of this delivery are already there: it was
// recorded before its file could be removed.
db::SqlResult<bool> already_recorded(db::Connection& conn, const UnrecordedDelivery& d) {
  if (!d.job_id || !d.recorded_at) return false;
  auto found = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM session_email_delivery_event WHERE job_id = ?1 AND sent_at = ?2 "
      "AND delivery_status = 'completed'",
      {*d.job_id, *d.recorded_at});
  if (!found) return std::unexpected(std::move(found.error()));
  return *found > 0;
}

CommandResult<void> record_one(db::Connection& conn, const UnrecordedDelivery& d) {
  auto tx = conn.transaction(db::TransactionMode::Immediate);
  if (!tx) return std::unexpected(db::command_error(tx.error()));
  auto done = already_recorded(conn, d);
  if (!done) return std::unexpected(db::command_error(done.error()));
  if (!*done) {
    // A session deleted since has nothing left to mark (and an event row
    // would refer to nothing).
    std::vector<std::int64_t> present;
    for (const auto id : d.session_ids) {
      auto exists = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM session WHERE id = ?1", {id});
      if (!exists) return std::unexpected(db::command_error(exists.error()));
      if (*exists > 0) present.push_back(id);
    }
    if (auto marked = mark_sessions_delivered(conn, present, d.sent_at, d.recipient); !marked) return marked;
    if (d.job_id && d.recorded_at) {
      if (auto written = insert_delivery_events(conn, present, *d.job_id, "completed", *d.recorded_at, d.recipient,
                                                std::nullopt, d.session_ids.size());
          !written) {
        return written;
      }
    }
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(db::command_error(committed.error()));
  return {};
}

void remove_kept(const std::filesystem::path& file) {
  if (auto removed = db::remove_file(file); !removed) {
    log::warn(kUnrecordedTarget, "kept e-mail bookkeeping not removed",
              {{"error", log::display(removed.error().message())}});
    return;
  }
  // Not flushed, the removal may come back after a power cut: applying the
  // file again adds nothing, so that is no harm.
  (void)util::sync_parent_folder(file);
}

}  // namespace

std::expected<UnrecordedDeliveries, std::string> UnrecordedDeliveries::open(std::filesystem::path folder,
                                                                            const util::Key32& master_key) {
  auto derived = util::hkdf_sha256(master_key.span(), {}, kKeyLabel, 32);
  if (!derived) return std::unexpected(std::move(derived.error()));
  return UnrecordedDeliveries(std::move(folder), util::Key32(std::span<const std::uint8_t, 32>(derived->data(), 32)));
}

std::expected<void, std::string> UnrecordedDeliveries::keep(const UnrecordedDelivery& delivery) const {
  const bool folder_was_there = db::exists_quietly(folder_);
  if (auto ec = util::create_private_directories(folder_)) return std::unexpected(ec.message());
  // The new folder's own entry must reach the disk before anything in it counts.
  if (!folder_was_there) {
    if (auto synced = util::sync_parent_folder(folder_); !synced) return std::unexpected(synced.error().message());
  }

  util::SecretBytes plain(json::compact(json::encode(delivery)));
  const auto nonce = util::random_array<util::kGcmNonceSize>();
  auto sealed = util::aes256_gcm_seal(key_, nonce, plain.span(), kHeader);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::array<std::span<const std::uint8_t>, 3> pieces{std::span<const std::uint8_t>(kHeader),
                                                            std::span<const std::uint8_t>(nonce),
                                                            std::span<const std::uint8_t>(*sealed)};
  const auto file = folder_ / (util::uuid_v4() + std::string(kSuffix));
  if (auto written = util::write_atomic(file, pieces); !written) return std::unexpected(written.error().message());
  return {};
}

std::size_t UnrecordedDeliveries::record_all(db::Connection& conn) const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kSuffix && it->is_regular_file(ec)) files.push_back(it->path());
    if (files.size() == kMaxFilesPerUnlock) break;
  }

  std::vector<std::pair<UnrecordedDelivery, std::filesystem::path>> kept;
  for (const auto& file : files) {
    auto bytes = read_bounded(file);
    if (!bytes) {
      log::warn(kUnrecordedTarget, "kept e-mail bookkeeping unreadable", {{"error", log::display(bytes.error())}});
      continue;
    }
    constexpr std::size_t kFixed = kHeader.size() + util::kGcmNonceSize;
    std::optional<UnrecordedDelivery> delivery;
    if (bytes->size() > kFixed && std::equal(kHeader.begin(), kHeader.end(), bytes->begin())) {
      const std::span<const std::uint8_t> all(*bytes);
      auto plain =
          util::aes256_gcm_open(key_, all.subspan<kHeader.size(), util::kGcmNonceSize>(), all.subspan(kFixed), kHeader);
      if (plain) {
        auto parsed = json::parse(plain->view());
        if (parsed) {
          auto decoded = json::decode<UnrecordedDelivery>(*parsed);
          if (decoded) delivery = std::move(*decoded);
        }
      }
    }
    if (!delivery) {
      // Sealed for another database (this one was reset or replaced), or not
      // ours at all: it can never be recorded here.
      log::warn(kUnrecordedTarget, "kept e-mail bookkeeping does not open with this database; removed");
      remove_kept(file);
      continue;
    }
    kept.emplace_back(std::move(*delivery), file);
  }

  // Oldest first: a session sent twice ends with its later sending.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first.sent_at < b.first.sent_at; });
  std::size_t recorded = 0;
  for (const auto& [delivery, file] : kept) {
    if (auto written = record_one(conn, delivery); !written) {
      log::warn(kUnrecordedTarget, "kept e-mail bookkeeping not recorded; kept for the next unlock",
                {{"error", written.error().display()}});
      continue;
    }
    remove_kept(file);
    ++recorded;
  }
  if (recorded > 0)
    log::info(kUnrecordedTarget, "e-mail bookkeeping kept while locked recorded", {{"count", recorded}});
  return recorded;
}

}  // namespace tolvarin::email
