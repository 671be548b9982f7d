#include "services/updater/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <system_error>

#include "services/updater/minisign.h"
#include "util/url.h"

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReadyMarker = "ready";
constexpr std::string_view kFilesFolder = "files";
// A package bigger than this is refused (the program with its libraries is
// far smaller).
constexpr std::size_t kMaxPackageBytes = std::size_t{512} * 1024 * 1024;

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a == b ? 0 : (a < b ? -1 : 1);
}

// RFC 3339 date-time: 2026-12-17T14:00:00Z, with optional fraction and an
// offset such as +01:00.
bool is_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  };
  if (!(digits(0, 4) && s.size() > 19 && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) &&
        (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && digits(11, 2) && s[13] == ':' && digits(14, 2) &&
        s[16] == ':' && digits(17, 2))) {
    return false;
  }
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  const int hour = (s[11] - '0') * 10 + (s[12] - '0');
  const int minute = (s[14] - '0') * 10 + (s[15] - '0');
  const int second = (s[17] - '0') * 10 + (s[18] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == start) return false;
  }
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  return at + 6 == s.size() && digits(at + 1, 2) && s[at + 3] == ':' && digits(at + 4, 2);
}

std::expected<std::string, std::string> required_text(const nlohmann::ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected("the manifest has no text `" + std::string(name) + "`");
  }
  return it->get<std::string>();
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

// Unpacks a tar archive into `into`, refusing absolute names, ".." and
// writing through links.
std::expected<void, std::string> unpack(std::span<const std::uint8_t> bytes, const fs::path& into) {
  ArchiveReader reader;
  ArchiveWriter writer;
  archive_read_support_filter_all(reader.a);
  archive_read_support_format_tar(reader.a);
  archive_read_support_format_gnutar(reader.a);
  // Names are checked below and made absolute under `into`; libarchive
  // still refuses ".." and writing through a link.
  archive_write_disk_set_options(writer.a,
                                 ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string("the package is not an archive"));
  }
  std::size_t entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(std::string("the package archive is damaged"));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) return std::unexpected(std::string("the package archive is damaged"));
    // Only names inside the folder: nothing absolute, no "..", no hard
    // links (whose targets would name other files).
    const fs::path relative(name);
    const bool escapes = relative.is_absolute() || std::any_of(relative.begin(), relative.end(),
                                                               [](const fs::path& part) { return part == ".."; });
    if (escapes || archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected(std::string("the package holds an entry that may not be unpacked"));
    }
    const std::string target = (into / relative).lexically_normal().string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(writer.a, entry) != ARCHIVE_OK) {
      return std::unexpected(std::string("the package holds an entry that may not be unpacked"));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int d = ARCHIVE_OK;
    while ((d = archive_read_data_block(reader.a, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(std::string("the package could not be unpacked"));
      }
    }
    if (d != ARCHIVE_EOF) return std::unexpected(std::string("the package archive is damaged"));
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) {
      return std::unexpected(std::string("the package could not be unpacked"));
    }
    ++entries;
  }
  if (entries == 0) return std::unexpected(std::string("the package archive is empty"));
  return {};
}

}  // namespace

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  auto a = parse_version(a_text);
  auto b = parse_version(b_text);
  if (!a || !b) return std::nullopt;
  for (auto [x, y] : {std::pair{a->major, b->major}, std::pair{a->minor, b->minor}, std::pair{a->patch, b->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a->pre.empty() || b->pre.empty()) {
    if (a->pre.empty() && b->pre.empty()) return 0;
    return a->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a->pre.size(), b->pre.size()); ++i) {
    if (int c = compare_identifiers(a->pre[i], b->pre[i]); c != 0) return c;
  }
  if (a->pre.size() == b->pre.size()) return 0;
  return a->pre.size() < b->pre.size() ? -1 : 1;
}

bool update_address_allowed(std::string_view url) {
  // Judged on the address as the HTTP client will read it (the same parser),
  // never on its text: "http://localhost:x@elsewhere/" names the host
  // "elsewhere".
  auto parsed = util::parse_absolute_url(url);
  if (!parsed || parsed->host.empty() || parsed->has_credentials) return false;
  if (parsed->scheme == "https") return true;
  // Plain HTTP only to this machine (the stand-in of the tests).
  return parsed->scheme == "http" &&
         (parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "[::1]");
}

std::expected<UpdateOffer, std::string> read_manifest(std::string_view text, std::string_view target,
                                                      std::string_view current_version) {
  auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  }
  UpdateOffer offer;
  offer.current_version = std::string(current_version);
  auto version = required_text(json, "version");
  if (!version) return std::unexpected(version.error());
  if (!parse_version(*version)) return std::unexpected("invalid value for `version`: " + *version);
  offer.version = std::move(*version);
  if (auto it = json.find("notes"); it != json.end() && it->is_string()) offer.body = it->get<std::string>();
  if (auto it = json.find("pub_date"); it != json.end() && !it->is_null()) {
    const std::string date = it->is_string() ? it->get<std::string>() : it->dump();
    if (!it->is_string() || !is_rfc3339(date)) return std::unexpected("invalid value for `pub_date`: " + date);
    offer.date = date;
  }
  const nlohmann::ordered_json* entry = &json;
  if (auto platforms = json.find("platforms"); platforms != json.end()) {
    auto found = platforms->is_object() ? platforms->find(std::string(target)) : platforms->end();
    if (!platforms->is_object() || found == platforms->end() || !found->is_object()) {
      return std::unexpected("the platform `" + std::string(target) +
                             "` was not found in the response `platforms` object");
    }
    entry = &*found;
  }
  auto url = required_text(*entry, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = required_text(*entry, "signature");
  if (!signature) return std::unexpected(signature.error());
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  offer.raw_json = std::move(json);
  return offer;
}

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdateSettings& settings,
                                                                        const util::HttpClient& http) {
  if (!update_address_allowed(settings.endpoint)) {
    return std::unexpected(std::string("the update address must use HTTPS"));
  }
  auto answer = http.send({.method = "GET", .url = settings.endpoint, .headers = {{"Accept", "application/json"}}});
  if (!answer || answer->status < 200 || answer->status >= 300 || answer->body_error) {
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  }
  auto offer = read_manifest(answer->body, settings.target, settings.current_version);
  if (!offer) return std::unexpected(offer.error());
  auto order = compare_versions(offer->version, settings.current_version);
  if (!order) return std::unexpected("invalid value for `version`: " + settings.current_version);
  if (*order <= 0) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>{std::move(*offer)};
}

std::expected<std::vector<std::uint8_t>, std::string> download_package(const UpdateOffer& offer,
                                                                       const util::HttpClient& http,
                                                                       const DownloadProgress& progress) {
  if (!update_address_allowed(offer.url)) return std::unexpected(std::string("the package address must use HTTPS"));
  bool started = false;
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  util::HttpRequest request{.method = "GET", .url = offer.url, .headers = {{"Accept", "application/octet-stream"}}};
  request.max_body_bytes = kMaxPackageBytes;
  request.on_body_chunk = [&](std::size_t n, const util::HttpHeaders& headers) {
    if (!started) {
      started = true;
      for (const auto& [name, value] : headers) {
        if (name.size() == 14 && strncasecmp(name.c_str(), "content-length", 14) == 0) {
          std::from_chars(value.data(), value.data() + value.size(), announced);
        }
      }
      if (progress) progress(DownloadEvent::Started, announced);
    }
    received += n;
    if (progress) progress(DownloadEvent::Progress, n);
  };
  auto answer = http.send(request);
  if (!answer) return std::unexpected("the package could not be downloaded: " + answer.error());
  if (answer->status < 200 || answer->status >= 300) {
    return std::unexpected("the package could not be downloaded: status " + std::to_string(answer->status));
  }
  if (answer->body_error) return std::unexpected("the download broke off: " + *answer->body_error);
  if (auto length = answer->header("Content-Length")) {
    std::uint64_t expected = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), expected);
    if (ec != std::errc() || expected != answer->body.size()) {
      return std::unexpected(std::string("the download broke off"));
    }
  }
  if (!started && progress) progress(DownloadEvent::Started, announced);
  if (progress) progress(DownloadEvent::Finished, received);
  return std::vector<std::uint8_t>(answer->body.begin(), answer->body.end());
}

fs::path staging_dir(const fs::path& install_dir) { return install_dir / ".tolvarin-update"; }

std::expected<void, std::string> stage_update(const UpdateSettings& settings, const UpdateOffer& offer,
                                              std::span<const std::uint8_t> package) {
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  if (auto valid = verify_minisign(package, offer.signature, *key); !valid) return valid;

  const fs::path final_dir = staging_dir(settings.install_dir);
  fs::path work = final_dir;
  work += ".partial";
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!fs::create_directories(work / std::string(kFilesFolder), ec) || ec) {
    return std::unexpected("the update could not be staged: " + ec.message());
  }
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  };
  if (auto unpacked = unpack(package, work / std::string(kFilesFolder)); !unpacked) {
    cleanup();
    return unpacked;
  }
  {
    std::ofstream marker(work / std::string(kReadyMarker));
    marker << offer.version << '\n';
    if (!marker) {
      cleanup();
      return std::unexpected(std::string("the update could not be staged"));
    }
  }
  fs::remove_all(final_dir, ec);
  fs::rename(work, final_dir, ec);
  if (ec) {
    cleanup();
    return std::unexpected("the update could not be staged: " + ec.message());
  }
  return {};
}

std::expected<bool, std::string> apply_staged_update(const fs::path& install_dir) {
  const fs::path dir = staging_dir(install_dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  if (!fs::exists(dir / std::string(kReadyMarker), ec)) {
    // Left by an install that did not finish: never half-applied.
    fs::remove_all(dir, ec);
    return false;
  }
  const fs::path files = dir / std::string(kFilesFolder);
  std::vector<fs::path> staged;
  for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec)) staged.push_back(it->path());
  }
  if (ec) return std::unexpected("the staged update could not be read: " + ec.message());
  for (const auto& from : staged) {
    const fs::path to = install_dir / fs::relative(from, files);
    fs::create_directories(to.parent_path(), ec);
    // A rename replaces a running program's file without touching the copy
    // the running process has open.
    fs::rename(from, to, ec);
    if (ec) return std::unexpected("the staged update could not be applied: " + ec.message());
  }
  fs::remove_all(dir, ec);
  return true;
}

}  // namespace tolvarin::updater
