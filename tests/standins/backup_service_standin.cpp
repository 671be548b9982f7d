/*
 * Plays a snapshot backup service and its object store, all in memory. A snapshot passes through
 * init, which records it and hands out an upload address, object_put, which stores the bytes, and
 * complete, which compares them with what init was told; after that lists and downloads offer it.
 * Signed calls need a key stored earlier by register_key, while the recovery calls need just a
 * bearer token. The handlers share their state under mutex_, which is not recursive:
 * check_signature, presign, listed and next_created_at take no lock themselves and rely on the
 * caller holding it.
 */
#include "standins/backup_service_standin.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

namespace tolvarin::standins {
namespace {

using Json = nlohmann::ordered_json;

// In milliseconds, like the timestamps it is compared with. A difference of exactly 300000 still
// passes, whether the sender's clock is behind or ahead.
constexpr std::int64_t kTimestampWindowMs = 5 * 60 * 1000;

Reply backup_json_reply(int status, const Json& body) { return Reply{.status = status, .body = body.dump()}; }
Reply code_reply(int status, const std::string& code) { return backup_json_reply(status, Json{{"code", code}}); }

// Takes padded base64 only: empty text or a length that is no multiple of four gives none.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  // EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero bytes,
  // so the result is too long by the number of "=" signs. A 32-byte key comes as 44 characters
  // ending in one "=": 33 bytes are written and one is cut off below. A 64-byte signature comes as
  // 88 characters ending in "==": 66, less two.
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

std::string random_id() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  // 32 hex digits, four hyphens and the terminating null make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

// The digits are lower case, and complete() compares the result as text, so a digest declared in
// upper case would not match.
std::string backup_sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Checks a raw 32-byte Ed25519 public key against a 64-byte signature. A signature of another
// length, or a key OpenSSL cannot load, counts as not valid rather than as an error.
bool verify(const std::array<std::uint8_t, 32>& key, const std::string& message, const std::vector<std::uint8_t>& sig) {
  if (sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument must stay null and the whole message goes
  // through the one-shot EVP_DigestVerify; there is no update step.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // Reached on success and failure alike; both free functions accept null, which covers a context
  // that could not be made.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Uses the system clock, not a steady one, because the value is compared with timestamps that
// clients take from their own clocks.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signed members of a query ("license_sub", "nonce", "timestamp",
// "signature") or of a JSON body.
std::optional<std::uint64_t> parse_timestamp(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  // Digits alone are let through, since stoull by itself would also take leading blanks, a sign,
  // or a number followed by other text.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoull(text);
}

}  // namespace

BackupServiceStandin::BackupServiceStandin(AccountStandin& account) : account_(account) {
  // The handlers capture this, so the object must stay at one address while the server runs; the
  // class cannot be copied.
  server_ = std::make_unique<StandinServer>(
      "backup", [this](const RecordedRequest& r) { return answer(r); },
      [](const RecordedRequest&) { return std::string(R"({"code":"SCRIPTED"})"); });
  // Each post replaces the whole set of faults, and members left out fall back to zero. Posting
  // {"drop_uploads":2} after a download delay was set therefore also ends that delay.
  server_->control("faults", [this](const Json& body) {
    Faults f;
    f.drop_uploads = body.value("drop_uploads", 0);
    f.fail_completes = body.value("fail_completes", 0);
    f.download_delay = std::chrono::milliseconds(body.value("download_delay_ms", 0));
    f.upload_delay = std::chrono::milliseconds(body.value("upload_delay_ms", 0));
    set_faults(f);
    return Json::object();
  });
  server_->control("state", [this](const Json&) {
    Json out{{"snapshots", Json::array()}, {"refusals", Json::object()}, {"keys", 0}};
    // One lock covers the whole answer, so snapshots, refusals and keys belong to the same moment.
    std::lock_guard lock(mutex_);
    for (const auto& s : snapshots_) {
      // "completed" and "uploaded" are separate: between the upload and the complete call a
      // snapshot shows uploaded true and completed false.
      out["snapshots"].push_back(Json{{"snapshot_id", s.snapshot_id},
                                      {"license_sub", s.license_sub},
                                      {"size_bytes", s.size_bytes},
                                      {"sha256", s.sha256},
                                      {"created_at", s.created_at},
                                      {"completed", s.completed},
                                      {"uploaded", objects_.contains(s.object_key)}});
    }
    for (const auto& [code, n] : refusals_) out["refusals"][code] = n;
    int keys = 0;
    // Counts devices over all accounts: one account with two devices and another with one give 3.
    for (const auto& [sub, devices] : keys_) keys += static_cast<int>(devices.size());
    out["keys"] = keys;
    return out;
  });
}

// Members are destroyed in reverse order of declaration, so the mutex and the maps used by the
// handlers would go before server_. Stopping here comes while they still exist.
BackupServiceStandin::~BackupServiceStandin() { stop(); }

bool BackupServiceStandin::start(int port) { return server_->start(port); }
void BackupServiceStandin::stop() { server_->stop(); }

// Overwrites the counts still left from an earlier call; they do not add up.
void BackupServiceStandin::set_faults(Faults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

std::vector<BackupServiceStandin::Snapshot> BackupServiceStandin::snapshots() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}

// None stands both for an unknown id and for a snapshot whose bytes have not been stored.
std::optional<std::string> BackupServiceStandin::object(const std::string& snapshot_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : snapshots_) {
    if (s.snapshot_id != snapshot_id) continue;
    auto it = objects_.find(s.object_key);
    if (it != objects_.end()) return it->second;
  }
  return std::nullopt;
}

std::map<std::string, int> BackupServiceStandin::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

std::size_t BackupServiceStandin::registered_keys(const std::string& license_sub) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(license_sub);
  return it == keys_.end() ? 0 : it->second.size();
}

// Appends without looking for an existing id and without a signature or a registered key. Lists
// keep the order of insertion and do not sort by created_at, so a caller who wants oldest first
// must add the oldest first.
void BackupServiceStandin::add_snapshot(const std::string& license_sub, const std::string& snapshot_id,
                                        const std::string& created_at, const std::string& bytes,
                                        std::optional<std::string> listed_sha256) {
  std::lock_guard lock(mutex_);
  const std::string key = "snapshots/" + license_sub + "/" + snapshot_id;
  objects_[key] = bytes;
  snapshots_.push_back(Snapshot{snapshot_id, license_sub, bytes.size(),
                                listed_sha256.value_or(backup_sha256_hex(bytes)), created_at, true, key});
}

std::string BackupServiceStandin::next_created_at() {
  // Strictly increasing, so that two snapshots never share a time.
  std::int64_t ms = std::max(now_ms(), last_created_ms_ + 1);
  last_created_ms_ = ms;
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[96];
  // Fixed widths and UTC make the text sort in order of time. The milliseconds are the remainder:
  // 61234 ms gives 61 whole seconds, and the text ends in "01:01.234Z".
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

// Turns the token's subject into the account id under which keys_ and the recovery calls look
// things up. Signed requests must give this same id as license_sub to find a key registered here.
std::optional<std::string> BackupServiceStandin::bearer_subject(const RecordedRequest& request) const {
  auto subject = account_.tokens().check(request);
  if (!subject) return std::nullopt;
  return account_subject(*subject);
}

// Makes an address that works for one key and one method. The token is 24 random bytes, written as
// 48 hex digits. Using it does not remove it, so an upload that broke off can be repeated at the
// same address.
std::string BackupServiceStandin::presign(const std::string& key, const std::string& method) {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  std::string token;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  presigned_[token] = {key, method};
  return base_url() + "/objects/" + key + "?token=" + token;
}

// The order of the checks decides which code a client sees, and each refusal is counted under its
// code. The nonce comes last, so a request refused for its key, time or signature does not use it
// up.
std::optional<Reply> BackupServiceStandin::check_signature(const Signed& request, const std::string& payload) {
  auto refuse = [&](int status, const std::string& code) -> std::optional<Reply> {
    ++refusals_[code];
    return code_reply(status, code);
  };
  if (request.signature.empty() || request.nonce.empty()) return refuse(401, "MISSING_SIGNATURE");
  auto devices = keys_.find(request.license_sub);
  if (devices == keys_.end() || devices->second.empty()) return refuse(404, "KEY_NOT_FOUND");
  // The cast keeps the subtraction signed; in unsigned arithmetic a timestamp slightly in the past
  // would wrap round to a huge number.
  if (std::llabs(static_cast<long long>(request.timestamp) - now_ms()) > kTimestampWindowMs) {
    return refuse(401, "STALE_TIMESTAMP");
  }
  auto signature = base64_decode(request.signature);
  // These bytes must equal what the client signed. Nonce "n1", timestamp 1000 and account "a" on a
  // list request give n1:1000:{"license_sub":"a"}.
  const std::string message = request.nonce + ":" + std::to_string(request.timestamp) + ":" + payload;
  bool valid = false;
  if (signature) {
    // The request does not say which device signed, so the account's keys are tried in turn until
    // one fits. Text that is not base64 ends as INVALID_SIGNATURE too.
    for (const auto& [device, key] : devices->second) valid = valid || verify(key, message, *signature);
  }
  if (!valid) return refuse(401, "INVALID_SIGNATURE");
  // insert() reports false when the nonce is already in the set. Nonces are kept per account, so
  // two accounts may use the same one, and they are not dropped when the time window has passed.
  if (!spent_nonces_[request.license_sub].insert(request.nonce).second) return refuse(401, "REPLAYED_NONCE");
  return std::nullopt;
}

// Leaves out snapshots that were begun but not completed. An account without any gets an empty
// array, not an error.
Json BackupServiceStandin::listed(const std::string& license_sub) const {
  Json data = Json::array();
  for (const auto& s : snapshots_) {
    if (s.license_sub != license_sub || !s.completed) continue;
    data.push_back(Json{{"snapshot_id", s.snapshot_id},
                        {"size_bytes", s.size_bytes},
                        {"sha256", s.sha256},
                        {"created_at", s.created_at}});
  }
  return Json{{"data", data}};
}

// A known path with the wrong method falls through to the final 404; there is no 405.
Reply BackupServiceStandin::answer(const RecordedRequest& r) {
  static const std::regex snapshot_action(R"(^/snapshots/([^/]+)/(complete|download)$)");
  static const std::regex snapshot(R"(^/snapshots/([^/]+)$)");
  static const std::regex recovery_download_path(R"(^/recovery/snapshots/(.+)/download$)");
  // Unlike the snapshot patterns, this one lets the captured part contain slashes, because object
  // keys have the form snapshots/<account>/<id>.
  static const std::regex object_path(R"(^/objects/(.+)$)");
  std::smatch m;
  if (r.path == "/keys/register" && r.method == "POST") return register_key(r);
  // Must come before the patterns with an id: "init" also has the shape of a snapshot id.
  if (r.path == "/snapshots/init" && r.method == "POST") return init(r);
  if (r.path == "/snapshots" && r.method == "GET") return list(r);
  if (std::regex_match(r.path, m, snapshot_action)) {
    if (m[2] == "complete" && r.method == "POST") return complete(r, m[1]);
    if (m[2] == "download" && r.method == "GET") return download(r, m[1]);
  }
  if (std::regex_match(r.path, m, snapshot) && r.method == "DELETE") return remove(r, m[1]);
  if (r.path == "/recovery/snapshots" && r.method == "GET") return recovery_list(r);
  if (std::regex_match(r.path, m, recovery_download_path) && r.method == "GET") return recovery_download(r, m[1]);
  if (std::regex_match(r.path, m, object_path)) {
    if (r.method == "PUT") return object_put(r, m[1]);
    if (r.method == "GET") return object_get(r, m[1]);
  }
  return code_reply(404, "NOT_FOUND");
}

// The account comes from the bearer token, not from the body, so a caller can register keys for
// its own account only.
Reply BackupServiceStandin::register_key(const RecordedRequest& r) {
  auto sub = bearer_subject(r);
  if (!sub) return code_reply(401, "UNAUTHORIZED");
  // With exceptions turned off, malformed JSON becomes a discarded value, which is not an object
  // and so ends in the 400 below.
  auto body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("ed25519_pubkey") || !body["ed25519_pubkey"].is_string()) {
    return code_reply(400, "BAD_REQUEST");
  }
  auto key = base64_decode(body["ed25519_pubkey"].get<std::string>());
  if (!key || key->size() != 32) return code_reply(400, "BAD_KEY");
  std::array<std::uint8_t, 32> k{};
  std::copy(key->begin(), key->end(), k.begin());
  // Requests without the header share one slot named "default".
  const std::string device = r.header("x-device-id").value_or("default");
  std::lock_guard lock(mutex_);
  // Registering again for the same device replaces its key, after which signatures made with the
  // old one fail; other devices keep theirs.
  keys_[*sub][device] = k;
  return backup_json_reply(200, Json{{"registered", true}});
}

namespace {

// The signed members of a JSON body, or of a query.
std::optional<Json> body_of(const RecordedRequest& r) {
  auto body = Json::parse(r.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

}  // namespace

// Records the snapshot as not completed and keeps the declared size and digest for complete() to
// check the upload against.
Reply BackupServiceStandin::init(const RecordedRequest& r) {
  auto body = body_of(r);
  // On this mutable object, [] adds a missing member as null, which fails the type test and gives
  // 400. The unsigned test also turns away negative numbers and fractions.
  if (!body || !(*body)["license_sub"].is_string() || !(*body)["size_bytes"].is_number_unsigned() ||
      !(*body)["sha256"].is_string() || !(*body)["timestamp"].is_number_unsigned()) {
    return code_reply(400, "BAD_REQUEST");
  }
  // A missing nonce or signature becomes empty text, so check_signature answers MISSING_SIGNATURE
  // and counts it, instead of a 400 that is not counted.
  Signed s{(*body)["license_sub"].get<std::string>(), body->value("nonce", std::string()),
           (*body)["timestamp"].get<std::uint64_t>(), body->value("signature", std::string())};
  const std::uint64_t size = (*body)["size_bytes"].get<std::uint64_t>();
  const std::string sha = (*body)["sha256"].get<std::string>();
  // The member order is part of what is signed. Json is ordered_json, which keeps the order
  // written here; the plain json type would sort sha256 before size_bytes, and the signatures
  // would no longer fit. dump() without arguments adds no blanks.
  const std::string payload = Json{{"license_sub", s.license_sub}, {"size_bytes", size}, {"sha256", sha}}.dump();
  std::lock_guard lock(mutex_);
  if (auto refused = check_signature(s, payload)) return *refused;
  Snapshot snap;
  snap.snapshot_id = random_id();
  snap.license_sub = s.license_sub;
  snap.size_bytes = size;
  snap.sha256 = sha;
  snap.created_at = next_created_at();
  snap.object_key = "snapshots/" + s.license_sub + "/" + snap.snapshot_id;
  snapshots_.push_back(snap);
  return backup_json_reply(200, Json{{"snapshot_id", snap.snapshot_id},
                                     {"upload_url", presign(snap.object_key, "PUT")},
                                     {"s3_key", snap.object_key}});
}

// The scripted failure comes before the body is read and the signature is checked. The nonce stays
// unspent, so the client can send the very same request again.
Reply BackupServiceStandin::complete(const RecordedRequest& r, const std::string& id) {
  {
    // This lock has its own block because mutex_ is taken again further down, and locking it twice
    // in one thread is not allowed.
    std::lock_guard lock(mutex_);
    if (faults_.fail_completes > 0) {
      --faults_.fail_completes;
      return code_reply(500, "INTERNAL");
    }
  }
  auto body = body_of(r);
  if (!body || !(*body)["license_sub"].is_string() || !(*body)["timestamp"].is_number_unsigned()) {
    return code_reply(400, "BAD_REQUEST");
  }
  Signed s{(*body)["license_sub"].get<std::string>(), body->value("nonce", std::string()),
           (*body)["timestamp"].get<std::uint64_t>(), body->value("signature", std::string())};
  // The id is the one from the path, so a signature made for one snapshot cannot complete another.
  const std::string payload = Json{{"license_sub", s.license_sub}, {"snapshot_id", id}}.dump();
  std::lock_guard lock(mutex_);
  if (auto refused = check_signature(s, payload)) return *refused;
  for (auto& snap : snapshots_) {
    // Another account's snapshot is passed over and ends in the same 404 as an unknown id.
    if (snap.snapshot_id != id || snap.license_sub != s.license_sub) continue;
    auto object = objects_.find(snap.object_key);
    // Both 409 answers leave the snapshot as it was, so the client may upload again and retry; it
    // needs a fresh nonce, since this one is spent by now.
    if (object == objects_.end()) return code_reply(409, "UPLOAD_MISSING");
    // The size is compared first, so the digest is worked out only for bytes of the declared
    // length.
    if (object->second.size() != snap.size_bytes || backup_sha256_hex(object->second) != snap.sha256) {
      return code_reply(409, "UPLOAD_MISMATCH");
    }
    snap.completed = true;
    return backup_json_reply(200, Json{{"completed", true}});
  }
  return code_reply(404, "SNAPSHOT_NOT_FOUND");
}

namespace {

std::optional<std::string> query_value(const RecordedRequest& r, std::string_view name) {
  return form_value(decode_form(r.query), name);
}

}  // namespace

Reply BackupServiceStandin::list(const RecordedRequest& r) {
  auto sub = query_value(r, "license_sub");
  // A missing timestamp becomes empty text, which parse_timestamp turns down, so absent and
  // malformed values both give 400.
  auto timestamp = parse_timestamp(query_value(r, "timestamp").value_or(""));
  if (!sub || !timestamp) return code_reply(400, "BAD_REQUEST");
  Signed s{*sub, query_value(r, "nonce").value_or(""), *timestamp, query_value(r, "signature").value_or("")};
  std::lock_guard lock(mutex_);
  if (auto refused = check_signature(s, Json{{"license_sub", *sub}}.dump())) return *refused;
  return backup_json_reply(200, listed(*sub));
}

// Does not ask whether the snapshot is completed, so an upload that was begun and given up can be
// removed as well.
Reply BackupServiceStandin::remove(const RecordedRequest& r, const std::string& id) {
  auto sub = query_value(r, "license_sub");
  auto timestamp = parse_timestamp(query_value(r, "timestamp").value_or(""));
  if (!sub || !timestamp) return code_reply(400, "BAD_REQUEST");
  Signed s{*sub, query_value(r, "nonce").value_or(""), *timestamp, query_value(r, "signature").value_or("")};
  std::lock_guard lock(mutex_);
  // The protocol signs only the account for a deletion, as for the list.
  if (auto refused = check_signature(s, Json{{"license_sub", *sub}}.dump())) return *refused;
  for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
    if (it->snapshot_id == id && it->license_sub == *sub) {
      // The object goes first because its key is read through the iterator, which the next erase
      // makes invalid; for the same reason the loop must not go on afterwards.
      objects_.erase(it->object_key);
      snapshots_.erase(it);
      return backup_json_reply(200, Json{{"deleted", true}});
    }
  }
  return code_reply(404, "SNAPSHOT_NOT_FOUND");
}

// The id stands in the path and in the query, and the two must agree before the signature is
// looked at.
Reply BackupServiceStandin::download(const RecordedRequest& r, const std::string& id) {
  auto sub = query_value(r, "license_sub");
  auto snapshot_id = query_value(r, "snapshot_id");
  auto timestamp = parse_timestamp(query_value(r, "timestamp").value_or(""));
  if (!sub || !snapshot_id || !timestamp || *snapshot_id != id) return code_reply(400, "BAD_REQUEST");
  Signed s{*sub, query_value(r, "nonce").value_or(""), *timestamp, query_value(r, "signature").value_or("")};
  std::lock_guard lock(mutex_);
  if (auto refused = check_signature(s, Json{{"license_sub", *sub}, {"snapshot_id", id}}.dump())) return *refused;
  for (const auto& snap : snapshots_) {
    // A snapshot that is not completed answers 404 here, even when its bytes are already stored.
    if (snap.snapshot_id == id && snap.license_sub == *sub && snap.completed) {
      return backup_json_reply(200, Json{{"download_url", presign(snap.object_key, "GET")}});
    }
  }
  return code_reply(404, "SNAPSHOT_NOT_FOUND");
}

// Asks for no signature, so it also works for an account that has no registered key.
Reply BackupServiceStandin::recovery_list(const RecordedRequest& r) {
  auto sub = bearer_subject(r);
  if (!sub) return code_reply(401, "UNAUTHORIZED");
  std::lock_guard lock(mutex_);
  return backup_json_reply(200, listed(*sub));
}

// Hands out the same kind of address as download(), but the account is taken from the token and no
// nonce is spent.
Reply BackupServiceStandin::recovery_download(const RecordedRequest& r, const std::string& id) {
  auto sub = bearer_subject(r);
  if (!sub) return code_reply(401, "UNAUTHORIZED");
  std::lock_guard lock(mutex_);
  for (const auto& snap : snapshots_) {
    if (snap.snapshot_id == id && snap.license_sub == *sub && snap.completed) {
      return backup_json_reply(200, Json{{"download_url", presign(snap.object_key, "GET")}});
    }
  }
  return code_reply(404, "SNAPSHOT_NOT_FOUND");
}

Reply BackupServiceStandin::object_put(const RecordedRequest& r, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto token = presigned_.find(query_value(r, "token").value_or(""));
  // Key and method must both match, so a download address cannot be used to upload, nor one
  // object's address for another. Refused uploads do not use up a scripted drop.
  if (token == presigned_.end() || token->second != std::pair<std::string, std::string>{key, "PUT"}) {
    return Reply{.status = 403, .body = "<Error><Code>AccessDenied</Code></Error>", .content_type = "application/xml"};
  }
  // The delay comes after the request is recorded, before the answer.
  if (faults_.drop_uploads > 0) {
    --faults_.drop_uploads;
    // Nothing is stored, so unless an earlier upload got through, a following complete call
    // answers UPLOAD_MISSING.
    return Reply{.status = 200, .body = "", .delay = faults_.upload_delay, .drop = true};
  }
  // A repeated upload to the same key replaces the earlier bytes.
  objects_[key] = r.body;
  return Reply{.status = 200, .body = "", .content_type = "application/xml", .delay = faults_.upload_delay};
}

// Copies the bytes and the delay under the lock and waits only after releasing it, so a slow
// download does not hold up other requests.
Reply BackupServiceStandin::object_get(const RecordedRequest& r, const std::string& key) {
  std::chrono::milliseconds delay{0};
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    auto token = presigned_.find(query_value(r, "token").value_or(""));
    auto object = objects_.find(key);
    if (token == presigned_.end() || token->second != std::pair<std::string, std::string>{key, "GET"}) {
      return Reply{
          .status = 403, .body = "<Error><Code>AccessDenied</Code></Error>", .content_type = "application/xml"};
    }
    // Checked after the token, so a caller without a valid address gets 403 whether or not the
    // object exists. The 404 is for a good address whose object has been deleted since.
    if (object == objects_.end()) {
      return Reply{.status = 404, .body = "<Error><Code>NoSuchKey</Code></Error>", .content_type = "application/xml"};
    }
    delay = faults_.download_delay;
    reply = Reply{.status = 200, .body = object->second, .content_type = "application/octet-stream"};
  }
  if (delay.count() > 0) server_->pause(delay);
  return reply;
}

}  // namespace tolvarin::standins
