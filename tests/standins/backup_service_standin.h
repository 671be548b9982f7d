#pragma once
// The maker's backup service on a port of its own, with the object store it
// hands pre-signed addresses to:
//
//   POST   /keys/register                      bearer; {"ed25519_pubkey": b64}
//   POST   /snapshots/init                     signed; -> snapshot_id, upload_url, s3_key
//   POST   /snapshots/<id>/complete            signed
//   GET    /snapshots?license_sub&nonce&timestamp&signature      signed; {"data":[…]}
//   DELETE /snapshots/<id>?license_sub&nonce&timestamp&signature signed
//   GET    /snapshots/<id>/download?license_sub&snapshot_id&…    signed; {"download_url"}
//   GET    /recovery/snapshots                 bearer; {"data":[…]}
//   GET    /recovery/snapshots/<id>/download   bearer; {"download_url"} or 404
//   PUT    /objects/<key>?token=…              the pre-signed upload (kept whole)
//   GET    /objects/<key>?token=…              the pre-signed download
//
// Every signed request is checked as the service does: the payload is
// rebuilt from the request's own members (compact JSON, members in the
// protocol's order), the message "<nonce>:<timestamp>:<payload>" must carry
// a valid Ed25519 signature by a key registered for that account, the
// timestamp must lie within five minutes of now, and an accepted nonce is
// never accepted again. Refusals answer 401 with {"code": …}
// (MISSING_SIGNATURE, INVALID_SIGNATURE, STALE_TIMESTAMP, REPLAYED_NONCE)
// and are counted; an account without any registered key answers 404
// {"code":"KEY_NOT_FOUND"}. Bearer requests are checked against the account
// stand-in's tokens; the account is the "sub" its /me answers.
//
// Lists hold completed snapshots only, oldest first. Faults, set by
// set_faults or POST /__standin/control/faults {"drop_uploads":N,
// "fail_completes":N, "download_delay_ms":N, "upload_delay_ms":N}: the next
// N uploads break off mid-answer and keep nothing; the next N completions
// answer 500 and complete nothing; every download waits that long first;
// every upload, once its bytes have arrived (and been kept, unless it breaks
// off), waits that long before it answers.
// POST /__standin/control/state {} answers the snapshots (without bytes),
// the refusal counts and the number of registered keys.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standins/account_standin.h"
#include "standins/standin_server.h"

namespace tolvarin::standins {

class BackupServiceStandin {
 public:
  struct Snapshot {
    std::string snapshot_id;
    std::string license_sub;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string created_at;
    bool completed = false;
    std::string object_key;
  };
  struct Faults {
    int drop_uploads = 0;
    int fail_completes = 0;
    std::chrono::milliseconds download_delay{0};
    std::chrono::milliseconds upload_delay{0};
  };

  // `account` gives the bearer tokens and must outlive this object's use.
  explicit BackupServiceStandin(AccountStandin& account);
  ~BackupServiceStandin();
  BackupServiceStandin(const BackupServiceStandin&) = delete;
  BackupServiceStandin& operator=(const BackupServiceStandin&) = delete;

  [[nodiscard]] bool start(int port = 0);
  void stop();
  StandinServer& server() { return *server_; }
  std::string base_url() const { return server_->base_url(); }

  void set_faults(Faults faults);
  // Every snapshot, completed or not, in creation order.
  std::vector<Snapshot> snapshots() const;
  // The bytes stored for a snapshot's object, when uploaded.
  std::optional<std::string> object(const std::string& snapshot_id) const;
  // Refusals of signed requests by code.
  std::map<std::string, int> refusals() const;
  std::size_t registered_keys(const std::string& license_sub) const;
  // A completed snapshot put straight into the store (pruning and ordering
  // tests); its size is that of `bytes`, its listed digest theirs unless
  // `listed_sha256` says otherwise.
  void add_snapshot(const std::string& license_sub, const std::string& snapshot_id, const std::string& created_at,
                    const std::string& bytes, std::optional<std::string> listed_sha256 = std::nullopt);

 private:
  using Json = nlohmann::ordered_json;
  struct Signed {
    std::string license_sub;
    std::string nonce;
    std::uint64_t timestamp = 0;
    std::string signature;
  };

  Reply answer(const RecordedRequest& request);
  Reply register_key(const RecordedRequest& request);
  Reply init(const RecordedRequest& request);
  Reply complete(const RecordedRequest& request, const std::string& id);
  Reply list(const RecordedRequest& request);
  Reply remove(const RecordedRequest& request, const std::string& id);
  Reply download(const RecordedRequest& request, const std::string& id);
  Reply recovery_list(const RecordedRequest& request);
  Reply recovery_download(const RecordedRequest& request, const std::string& id);
  Reply object_put(const RecordedRequest& request, const std::string& key);
  Reply object_get(const RecordedRequest& request, const std::string& key);
  // None when the signature holds (the nonce is then spent); else the refusal.
  std::optional<Reply> check_signature(const Signed& request, const std::string& payload);
  std::optional<std::string> bearer_subject(const RecordedRequest& request) const;
  std::string presign(const std::string& key, const std::string& method);
  Json listed(const std::string& license_sub) const;
  std::string next_created_at();

  AccountStandin& account_;
  std::unique_ptr<StandinServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::array<std::uint8_t, 32>>> keys_;  // sub -> device -> key
  std::map<std::string, std::set<std::string>> spent_nonces_;
  std::vector<Snapshot> snapshots_;
  std::map<std::string, std::string> objects_;                            // key -> bytes
  std::map<std::string, std::pair<std::string, std::string>> presigned_;  // token -> key, method
  std::map<std::string, int> refusals_;
  Faults faults_;
  std::int64_t last_created_ms_ = 0;
};

}  // namespace tolvarin::standins
