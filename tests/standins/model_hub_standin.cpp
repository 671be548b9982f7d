/*
 * Describes and serves the files of one folder over HTTP. A listing request walks the folder and
 * hashes what it finds, and a download request maps the rest of its path onto a file. Nothing is
 * cached, so a changed file shows in the next reply, and the folder path is the only state the
 * handler holds.
 */
#include "standins/model_hub_standin.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

namespace tolvarin::standins {
namespace {

namespace fs = std::filesystem;
constexpr std::uintmax_t kLargeFile = 64 * 1024;

// Hashes `prefix` and then `bytes` as one message, without joining them in memory. The digest sets
// the length: SHA-256 gives 32 bytes and 64 digits, SHA-1 gives 20 and 40.
std::string hex_digest(const EVP_MD* md, const std::string& prefix, const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Reply describe(const fs::path& folder, const std::string& repository, const std::string& revision) {
  nlohmann::ordered_json siblings = nlohmann::ordered_json::array();
  std::error_code ec;
  // The error_code overloads end the walk on an error instead of throwing, so a folder that cannot
  // be opened gives an empty list.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto bytes = read_all(it->path());
    if (!bytes) continue;
    const std::string name = fs::relative(it->path(), folder).generic_string();
    nlohmann::ordered_json entry = {{"rfilename", name}, {"size", bytes->size()}};
    // The limit is inclusive: 65536 bytes is a large file, 65535 is not.
    if (bytes->size() >= kLargeFile) {
      entry["lfs"] = {{"sha256", hex_digest(EVP_sha256(), "", *bytes)}, {"size", bytes->size()}};
    } else {
      // Git hashes a blob as "blob <size>", a NUL and the content, so "hello" is hashed after
      // "blob 5" and a NUL. The NUL is built as a one-character string because a C string literal
      // would end at it.
      entry["blobId"] = hex_digest(EVP_sha1(), "blob " + std::to_string(bytes->size()) + std::string(1, '\0'), *bytes);
    }
    siblings.push_back(std::move(entry));
  }
  return Reply{.status = 200,
               .body = nlohmann::ordered_json{{"id", repository}, {"sha", revision}, {"siblings", siblings}}.dump()};
}

}  // namespace

std::unique_ptr<StandinServer> make_model_hub(fs::path folder) {
  return std::make_unique<StandinServer>("model_hub", [folder = std::move(folder)](const RecordedRequest& r) {
    // A hub without a model is one the program cannot get the model from
    // for now, as when it is down.
    if (folder.empty()) return Reply{.status = 503, .body = R"({"error":"no model is served here"})"};
    const std::string api = "/api/models/";
    if (r.method == "GET" && r.path.starts_with(api)) {
      const std::string rest = r.path.substr(api.size());
      const auto at = rest.find("/revision/");
      // The 10 is the length of "/revision/": "org/name/revision/main" gives the repository
      // "org/name" and the revision "main".
      if (at != std::string::npos) return describe(folder, rest.substr(0, at), rest.substr(at + 10));
    }
    const auto at = r.path.find("/resolve/");
    if (r.method == "GET" && at != std::string::npos) {
      // The 9 is the length of "/resolve/". From "main/onnx/model.onnx" the text up to the first
      // slash is the revision, which is ignored, and "onnx/model.onnx" is the file.
      const std::string rest = r.path.substr(at + 9);
      const auto slash = rest.find('/');
      if (slash != std::string::npos) {
        const fs::path file = folder / rest.substr(slash + 1);
        if (file.lexically_normal().string().starts_with(folder.lexically_normal().string())) {
          if (auto bytes = read_all(file)) {
            return Reply{.status = 200, .body = std::move(*bytes), .content_type = "application/octet-stream"};
          }
        }
      }
    }
    return Reply{.status = 404, .body = R"({"error":"Entry not found"})"};
  });
}

}  // namespace tolvarin::standins
