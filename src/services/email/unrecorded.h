#pragma once
// Invoice e-mails that left while their bookkeeping could not be written —
// the database refused the write, or was closed under it (a restore). Such an e-mail must not read as unsent (the practitioner would send
// it twice), so what the database has to learn of it is kept until the next
// unlock writes it: the sessions, the recipient, the times and, for a job's
// delivery, the job. Nothing else of the patient is kept.
//
// Each one is a small file of its own in a folder beside the database,
// sealed with AES-256-GCM under a key derived from the master key, so it
// holds nothing readable while the database is locked. A file counts once it
// and its folder are flushed; it is removed only after the transaction that
// records it has committed, and recording it again (a crash in between) adds
// nothing.
//
//   "TLUE" | version 1 | nonce (12) | ciphertext of the JSON record | tag (16)
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "util/record.h"
#include "util/secret.h"

namespace tolvarin::email {

struct UnrecordedDelivery {
  std::vector<std::int64_t> session_ids;  // the lead first
  std::string sent_at;                    // when the server took it: the sessions' email_sent_at
  std::string recipient;
  // A job's delivery also has its event rows: the job and the time it
  // recorded the attempt. A direct send has neither.
  std::optional<std::string> job_id = {};
  std::optional<std::string> recorded_at = {};

  bool operator==(const UnrecordedDelivery&) const = default;
  static constexpr auto describe() {
    using D = UnrecordedDelivery;
    return json::record<D>("UnrecordedDelivery", json::member("session_ids", &D::session_ids),
                           json::member("sent_at", &D::sent_at), json::member("recipient", &D::recipient),
                           json::member("job_id", &D::job_id), json::member("recorded_at", &D::recorded_at));
  }
};

class UnrecordedDeliveries {
 public:
  // The deliveries kept in `folder`, sealed under a key derived from the
  // database's master key. The error is the key derivation's.
  [[nodiscard]] static std::expected<UnrecordedDeliveries, std::string> open(std::filesystem::path folder,
                                                                             const util::Key32& master_key);

  // Seals `delivery` into a new file of the folder (created owner-only when
  // missing); returns once the file and its folder are flushed.
  [[nodiscard]] std::expected<void, std::string> keep(const UnrecordedDelivery& delivery) const;

  // Records every kept delivery, oldest first, each in one transaction of
  // its own: its sessions "paid" and "sent" as a delivery marks them and,
  // for a job's, one "completed" event per session that still exists. The
  // file goes once that is committed; a file that does not open under this
  // key, or does not read, goes too (it can never be recorded here). A
  // delivery whose transaction fails stays for the next unlock. Answers how
  // many were recorded.
  std::size_t record_all(db::Connection& conn) const;

 private:
  UnrecordedDeliveries(std::filesystem::path folder, util::Key32 key)
      : folder_(std::move(folder)), key_(std::move(key)) {}

  std::filesystem::path folder_;
  util::Key32 key_;
};

}  // namespace tolvarin::email
