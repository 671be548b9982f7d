/*
 * Provides the model and vocabulary files, from disk while their digests match the local manifest
 * and from the hub otherwise. ensure_model_files tries cached first; on a miss it checks the hub
 * address, asks the hub for the revision's files and digests, drops the old manifest, downloads
 * each file through a ".part" file and writes a new manifest last. That order is what lets a
 * manifest stand for a complete pair of files. Both routes end in the same fingerprint
 * calculation. Failures travel up as text, and the caller's stop token reaches the transfers
 * inside the Transfer struct.
 */
#include "services/ai/model_store.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "util/hex.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/regular_file.h"
#include "util/search_text.h"
#include "util/write_atomic.h"

namespace tolvarin::ai {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kModelStoreTarget = "embedding";
constexpr std::string_view kManifestName = "manifest.json";
// 2 GiB. It also bounds a download whose size the hub does not state.
constexpr std::uintmax_t kMaxFileBytes = 2ull << 30;  // a model file larger than this is refused
constexpr std::size_t kMaxManifestBytes = 4u << 20;   // the hub's description of a revision
// The cache's own record: two paths, two sizes, two digests.
constexpr std::uint64_t kMaxLocalManifestBytes = std::uint64_t{1} << 20;

// ---------------------------------------------------------------- digests

class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), md, nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finalises the context, so call it once per object and do not call update afterwards.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return util::to_hex(std::span<const std::uint8_t>(out.data(), n));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Both digests are taken in one pass because the hub publishes one kind or the other depending on
// the file, while the local manifest records SHA-256 for both files.
struct FileDigests {
  std::uintmax_t size = 0;
  std::string sha256;
  std::string git_object_id;  // SHA-1 of "blob <size>\0" followed by the bytes
};

// Streams the file through a 1 MiB buffer, so a large model is never held in memory whole. Gives
// nullopt when the file cannot be opened or read to its announced size; callers treat that as a
// file that does not match.
std::optional<FileDigests> digest_file(const fs::path& path) {
  auto file = util::open_regular_file(path, kMaxFileBytes);
  if (!file) return std::nullopt;
  const std::uint64_t size = file->size;
  Digest sha256(EVP_sha256());
  Digest sha1(EVP_sha1());
  // The NUL is added as a counted string because a "\0" literal would convert to an empty string
  // and change the digest. For 12 bytes the header is "blob 12" plus the NUL, 8 bytes in all.
  const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
  sha1.update(header.data(), header.size());
  std::vector<std::uint8_t> buffer(1 << 20);
  // Exactly the size the header announces: a file that changes meanwhile
  // gives digests that match nothing.
  for (std::uint64_t left = size; left > 0;) {
    auto read = util::read_up_to(file->fd.get(), std::span(buffer.data(), std::min<std::uint64_t>(left, buffer.size())));
    // A read of zero bytes while some are still due means the file became shorter after it was
    // opened.
    if (!read || *read == 0) return std::nullopt;
    sha256.update(buffer.data(), *read);
    sha1.update(buffer.data(), *read);
    left -= *read;
  }
  return FileDigests{size, sha256.hex(), sha1.hex()};
}

// ---------------------------------------------------------------- hub address

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// "http(s)://host[:port]" without a path; http only for this machine.
std::expected<std::string, std::string> checked_hub(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A view into url, which must therefore stay unchanged from here on. The trailing slashes are
  // already gone, since the callers append paths that begin with one.
  std::string_view rest;
  bool plain = false;
  if (url.starts_with("https://")) {
    rest = std::string_view(url).substr(8);
  } else if (url.starts_with("http://")) {
    rest = std::string_view(url).substr(7);
    plain = true;
  } else {
    return std::unexpected(std::string("model hub address must use https"));
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // User info is refused because the host is cut at the first ':' below: in "localhost:x@other"
  // that would yield "localhost" although the connection goes to "other".
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("model hub address is not valid"));
  }
  std::string_view host = authority;
  // An IPv6 host contains colons itself, so it is cut after its bracket: "[::1]:8080" gives
  // "[::1]", while "localhost:8080" gives "localhost". With no closing bracket, npos + 1 wraps to
  // 0 and the host is empty, which fails the loopback test.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (plain && !is_loopback_host(host)) return std::unexpected(std::string("model hub address must use https"));
  return url;
}

// ---------------------------------------------------------------- transfers

struct Transfer {
  std::FILE* file = nullptr;    // the body goes here when set
  std::string* text = nullptr;  // ... or here
  // The largest body accepted, in bytes. It must be set before fetch: the default of 0 refuses a
  // body with any content.
  std::uintmax_t limit = 0;
  std::uintmax_t received = 0;
  bool too_large = false;
  std::stop_token stop;
};

// Receives the body piece by piece. Returning a count other than n makes curl abort, which serves
// both the limit and a short fwrite. With a limit of 100 and 90 bytes received, a piece of 20
// brings the total to 110 and is dropped whole, so the sink never holds more than the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->received += n;
  if (t->received > t->limit) {
    t->too_large = true;
    return 0;
  }
  if (t->file) return std::fwrite(data, 1, n, t->file);
  t->text->append(data, n);
  return n;
}

// A nonzero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which fetch reports
// as a cancelled download.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Blocks until the transfer ends and succeeds for a final status of 200 alone. On failure the file
// or string may already hold part of a body, or the text of an error page, so the caller has to
// throw it away.
std::expected<void, std::string> fetch(const std::string& url, Transfer& transfer) {
  static std::once_flag once;
  // Global initialisation must happen once before handles are used, and fetch may be entered from
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return std::unexpected(std::string("cannot start a download"));
  const bool plain = url.starts_with("http://");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // The hub sends large files from another host; redirects may not leave
  // https (a local test hub stays on http).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http" : "https");
  // Makes a hub on this machine reachable directly even when the environment configures a proxy.
  if (plain) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // A stalled transfer (under 1 KiB/s for a minute) is given up.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tolvarin/" TOLVARIN_VERSION);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Curl does not call the progress callback unless this is off, and without that callback a stop
  // request would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Tested before rc: curl sees the refused piece as a write error, which would otherwise be
  // reported below as an unreachable hub.
  if (transfer.too_large) return std::unexpected(std::string("model hub sent more than expected"));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("download cancelled"));
  if (rc != CURLE_OK) return std::unexpected(std::string(kHubUnreachable) + curl_easy_strerror(rc));
  // A gateway or service that is down for now is no answer about the model.
  if (status == 502 || status == 503 || status == 504) {
    return std::unexpected(std::string(kHubUnreachable) + "the model hub answered status " + std::to_string(status));
  }
  // No kHubUnreachable prefix here: a 404, for example, is a real answer about the repository or
  // revision, unlike the 503 above.
  if (status != 200) return std::unexpected("model hub answered status " + std::to_string(status));
  return {};
}

// ---------------------------------------------------------------- manifests

struct Expected {
  // The path as the ModelSource gives it, used both in the download address and inside the cache
  // folder. The optional fields stay empty where the hub gave no usable value.
  std::string path;
  std::optional<std::uintmax_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> git_object_id;
};

// Upper-case digits are refused too, as digests are later compared as plain strings.
bool is_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives exactly two entries, the model and then the vocabulary, or an error. Each has at least one
// well-formed digest, which download relies on because it skips a check whose expected value is
// absent.
std::expected<std::vector<Expected>, std::string> hub_manifest(const std::string& hub, const ModelSource& source,
                                                               std::stop_token stop) {
  std::string body;
  Transfer t;
  t.text = &body;
  t.limit = kMaxManifestBytes;
  t.stop = std::move(stop);
  const std::string url = hub + "/api/models/" + source.repository + "/revision/" + source.revision + "?blobs=true";
  if (auto r = fetch(url, t); !r) return std::unexpected(std::move(r.error()));
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("siblings") || !json["siblings"].is_array()) {
    return std::unexpected(std::string("model hub sent an unreadable description"));
  }
  std::vector<Expected> out;
  for (const std::string& wanted : {source.model_file, source.vocabulary_file}) {
    std::optional<Expected> found;
    for (const auto& s : json["siblings"]) {
      if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) continue;
      if (s["rfilename"].get<std::string>() != wanted) continue;
      Expected e{wanted, std::nullopt, std::nullopt, std::nullopt};
      // For a file kept in Git LFS, blobId identifies the small pointer file rather than the
      // content, so it is used just for files without an lfs object.
      if (s.contains("lfs") && s["lfs"].is_object()) {
        const auto& lfs = s["lfs"];
        if (lfs.contains("sha256") && lfs["sha256"].is_string()) e.sha256 = lfs["sha256"].get<std::string>();
        if (lfs.contains("size") && lfs["size"].is_number_unsigned()) e.size = lfs["size"].get<std::uintmax_t>();
      } else if (s.contains("blobId") && s["blobId"].is_string()) {
        e.git_object_id = s["blobId"].get<std::string>();
      }
      if (!e.size && s.contains("size") && s["size"].is_number_unsigned()) e.size = s["size"].get<std::uintmax_t>();
      // The loop does not stop at a match, so the last of several entries with the same name
      // counts.
      found = std::move(e);
    }
    if (!found) return std::unexpected("model hub does not list " + wanted);
    // A file without a digest could not be checked: refuse it.
    const bool checkable =
        (found->sha256 && is_hex(*found->sha256, 64)) || (found->git_object_id && is_hex(*found->git_object_id, 40));
    if (!checkable) return std::unexpected("model hub gives no digest for " + wanted);
    // Refuses an oversized file before a byte of it is transferred; a file without a stated size
    // is stopped by the transfer limit instead.
    if (found->size && *found->size > kMaxFileBytes) return std::unexpected(wanted + " is too large");
    out.push_back(std::move(*found));
  }
  return out;
}

struct LocalEntry {
  std::string path;
  std::uintmax_t size = 0;
  std::string sha256;
};

// One malformed entry voids the whole manifest, and the result is then the same as for a missing
// one: the files are fetched again.
std::optional<std::vector<LocalEntry>> read_local_manifest(const fs::path& folder) {
  auto text = util::read_regular_file(folder / kManifestName, kMaxLocalManifestBytes);
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("files") || !json["files"].is_array()) {
    return std::nullopt;
  }
  std::vector<LocalEntry> out;
  for (const auto& f : json["files"]) {
    if (!f.is_object() || !f.contains("path") || !f.contains("size") || !f.contains("sha256")) return std::nullopt;
    if (!f["path"].is_string() || !f["size"].is_number_unsigned() || !f["sha256"].is_string()) return std::nullopt;
    out.push_back({f["path"].get<std::string>(), f["size"].get<std::uintmax_t>(), f["sha256"].get<std::string>()});
  }
  return out;
}

// Hashes the two digests as hex text, 64 + 64 characters, model first. Swapping the arguments or
// changing the length gives another fingerprint for the same files, and stored embeddings would no
// longer match their model.
std::string fingerprint_of(const std::string& model_sha256, const std::string& vocabulary_sha256) {
  Digest d(EVP_sha256());
  d.update(model_sha256.data(), model_sha256.size());
  d.update(vocabulary_sha256.data(), vocabulary_sha256.size());
  return d.hex().substr(0, 11);
}

// The cached files when the manifest names both and both still match it.
std::optional<ModelFiles> cached(const fs::path& folder, const ModelSource& source) {
  auto manifest = read_local_manifest(folder);
  if (!manifest) return std::nullopt;
  std::string model_sha;
  std::string vocabulary_sha;
  for (const std::string& wanted : {source.model_file, source.vocabulary_file}) {
    const LocalEntry* entry = nullptr;
    for (const auto& e : *manifest) {
      if (e.path == wanted) entry = &e;
    }
    if (entry == nullptr) return std::nullopt;
    // Reads and hashes the full file at each call, so a change that keeps the size is noticed as
    // well.
    auto have = digest_file(folder / wanted);
    if (!have || have->size != entry->size || have->sha256 != entry->sha256) {
      log::warn(kModelStoreTarget, "cached model file does not match its manifest", {{"file", log::display(wanted)}});
      return std::nullopt;
    }
    (wanted == source.model_file ? model_sha : vocabulary_sha) = have->sha256;
  }
  return ModelFiles{folder / source.model_file, folder / source.vocabulary_file,
                    fingerprint_of(model_sha, vocabulary_sha)};
}

// Fetches one file and moves it to its final name after the checks pass, so an existing file there
// stays untouched by a failed attempt. The digests returned are those measured on disk.
std::expected<FileDigests, std::string> download(const std::string& hub, const ModelSource& source,
                                                 const Expected& expected, const fs::path& folder,
                                                 std::stop_token stop) {
  const fs::path target = folder / expected.path;
  // Beside the target, which keeps the final rename within one file system, where it replaces the
  // target in a single step.
  const fs::path partial = fs::path(target.string() + ".part");
  std::error_code ec = util::create_private_directories(target.parent_path());
  if (ec) return std::unexpected("cannot create the model cache: " + ec.message());
  auto fd = util::open_private_file(partial);
  // If fdopen fails, fd still owns the descriptor and closes it on return; release is therefore
  // called only after the null test.
  std::FILE* file = fd ? ::fdopen(fd->get(), "wb") : nullptr;
  if (file == nullptr) return std::unexpected(std::string("cannot write to the model cache"));
  // The stream owns the descriptor from here.
  (void)fd->release();
  Transfer t;
  t.file = file;
  t.limit = expected.size.value_or(kMaxFileBytes);
  t.stop = std::move(stop);
  log::info(kModelStoreTarget, "downloading model file", {{"file", log::display(expected.path)}});
  auto fetched = fetch(hub + "/" + source.repository + "/resolve/" + source.revision + "/" + expected.path, t);
  // Closed even after a failed fetch, and before digest_file: the last buffered bytes reach the
  // file here, and a full disk may show up only now.
  const bool closed = std::fclose(file) == 0;
  auto discard = [&](std::string why) -> std::expected<FileDigests, std::string> {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(std::move(why));
  };
  if (!fetched) return discard(std::move(fetched.error()));
  if (!closed) return discard("cannot write to the model cache");
  // Reads the file back instead of hashing the stream, so the checks cover what was actually
  // stored.
  auto digests = digest_file(partial);
  if (!digests) return discard("cannot read the downloaded " + expected.path);
  if (expected.size && digests->size != *expected.size) return discard(expected.path + " has the wrong size");
  if (expected.sha256 && digests->sha256 != *expected.sha256) return discard(expected.path + " fails its checksum");
  if (expected.git_object_id && digests->git_object_id != *expected.git_object_id) {
    return discard(expected.path + " fails its checksum");
  }
  fs::rename(partial, target, ec);
  if (ec) return discard("cannot write to the model cache: " + ec.message());
  return *digests;
}

// Replaces each character outside the allowed set, so a '/' adds no folder level: "a/b" becomes
// "a--b". A character of several bytes gives one "--" per byte.
std::string folder_name(std::string_view repository) {
  std::string out;
  for (char c : repository) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += c;
    } else {
      out += "--";
    }
  }
  return out;
}

}  // namespace

// An unset, empty or non-UTF-8 variable falls back to the default hub. The address is not checked
// here; ensure_model_files does that when it needs the network.
ModelSource default_model_source() {
  ModelSource source;
  const char* hub = std::getenv("TOLVARIN_MODEL_HUB_URL");
  source.hub_url = (hub != nullptr && *hub != '\0' && util::is_valid_utf8(hub)) ? hub : std::string(kDefaultModelHub);
  return source;
}

fs::path model_folder(const fs::path& cache_dir, const ModelSource& source) {
  return cache_dir / folder_name(source.repository) / folder_name(source.revision);
}

std::expected<ModelFiles, std::string> ensure_model_files(const fs::path& cache_dir, const ModelSource& source,
                                                          std::stop_token stop) {
  const fs::path folder = model_folder(cache_dir, source);
  // A hit returns before the hub address is looked at, so a cached model loads offline or with an
  // unusable address.
  if (auto files = cached(folder, source)) return *files;

  auto hub = checked_hub(source.hub_url);
  if (!hub) return std::unexpected(std::move(hub.error()));
  std::error_code ec = util::create_private_directories(folder);
  if (ec) return std::unexpected("cannot create the model cache: " + ec.message());
  // Restricts the cache root to its owner. A failure is not reported, as ec is overwritten below
  // without being read.
  fs::permissions(cache_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  auto expected = hub_manifest(*hub, source, stop);
  if (!expected) return std::unexpected(std::move(expected.error()));
  nlohmann::ordered_json manifest = {
      {"repository", source.repository}, {"revision", source.revision}, {"files", nlohmann::ordered_json::array()}};
  std::string model_sha;
  std::string vocabulary_sha;
  // The manifest goes first: a crash half-way leaves no manifest, so the
  // next load fetches again.
  fs::remove(folder / kManifestName, ec);
  for (const Expected& e : *expected) {
    auto got = download(*hub, source, e, folder, stop);
    if (!got) return std::unexpected(std::move(got.error()));
    // Records the measured size and SHA-256, not the hub's values: for a small file the hub may
    // give just a git object id, while cached compares SHA-256.
    manifest["files"].push_back({{"path", e.path}, {"size", got->size}, {"sha256", got->sha256}});
    (e.path == source.model_file ? model_sha : vocabulary_sha) = got->sha256;
  }
  // Written after both files passed. If this fails they stay on disk without a manifest, and the
  // next call downloads them again.
  if (auto written = util::write_atomic(folder / kManifestName, manifest.dump(2)); !written) {
    return std::unexpected("cannot write to the model cache: " + written.error().message());
  }
  log::info(kModelStoreTarget, "model files cached");
  return ModelFiles{folder / source.model_file, folder / source.vocabulary_file,
                    fingerprint_of(model_sha, vocabulary_sha)};
}

}  // namespace tolvarin::ai
