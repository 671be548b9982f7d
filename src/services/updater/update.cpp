#include "services/updater/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "services/updater/minisign.h"
#include "util/archive_entry.h"
#include "util/file_sync.h"
#include "util/json.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/regular_file.h"
#include "util/sha256.h"
#include "util/unique_fd.h"
#include "util/url.h"

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReadyMarker = "ready";
constexpr std::string_view kFilesFolder = "files";
// A manifest is a few hundred bytes; release notes make it longer, never this
// long.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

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

constexpr std::string_view kRefusedEntry = "the package holds an entry that may not be unpacked";
constexpr std::string_view kDamaged = "the package archive is damaged";

// A file of the package, as the verified bytes hold it: what the staged copy
// must still be when it is installed.
struct PackageFile {
  std::string path;  // relative, "/" between components
  std::uint64_t size = 0;
  std::string sha256;
};

// One pass over the package's entries. `visit` gets each entry with its kind
// and its checked relative path (nullopt for the package's top folder ".").
// Every entry must be a plain file or folder at a plain relative path: links
// of either kind, devices, FIFOs and names reaching out of the folder are
// refused, as a backup's extraction refuses them.
template <class Visit>
std::expected<void, std::string> walk_package(std::span<const std::uint8_t> bytes, Visit&& visit) {
  ArchiveReader reader;
  archive_read_support_filter_all(reader.a);
  archive_read_support_format_tar(reader.a);
  archive_read_support_format_gnutar(reader.a);
  if (archive_read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string("the package is not an archive"));
  }
  std::size_t files = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(std::string(kDamaged));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) return std::unexpected(std::string(kDamaged));
    const auto kind = util::unpackable_kind(entry);
    if (!kind) return std::unexpected(std::string(kRefusedEntry));
    const auto parts = util::path_components(name);
    auto relative = util::plain_relative_path(parts);
    if (!relative) {
      // Only the top folder itself may be nothing but ".".
      const bool top = *kind == util::EntryKind::Folder && !parts.empty() &&
                       std::all_of(parts.begin(), parts.end(),
                                   [](const util::PathComponent& c) { return c.part == util::PathPart::Current; });
      if (!top) return std::unexpected(std::string(kRefusedEntry));
    }
    if (*kind == util::EntryKind::File) ++files;
    if (auto visited = visit(reader.a, entry, *kind, relative); !visited) return visited;
  }
  if (files == 0) return std::unexpected(std::string("the package archive is empty"));
  return {};
}

// Writes the current entry's data to `file` (created, never through a link)
// and flushes it; the bytes' digest and count go into `out`.
std::expected<void, std::string> write_entry(archive* a, archive_entry* entry, const fs::path& file,
                                             PackageFile& out) {
  // Executable bits are kept, nothing more: no set-id bit, nothing for others
  // to write.
  const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0 || ::fchmod(fd.get(), mode) != 0) {
    return std::unexpected("the package could not be unpacked: " + std::error_code(errno, std::generic_category()).message());
  }
  util::Sha256 digest;
  // The size the entry declares, which the sum checked before unpacking
  // counted: no byte beyond it is written.
  const std::uint64_t declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
  std::uint64_t written = 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int d = ARCHIVE_OK;
  while ((d = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    // Blocks follow one another: a sparse entry (holes between them) is not
    // something this program's packages hold.
    if (offset < 0 || static_cast<std::uint64_t>(offset) != written) return std::unexpected(std::string(kDamaged));
    if (size > declared - written) return std::unexpected(std::string(kDamaged));
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd.get(), bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(std::string("the package could not be unpacked"));
      done += static_cast<std::size_t>(n);
    }
    digest.update(std::span(bytes, size));
    written += size;
  }
  if (d != ARCHIVE_EOF || written != declared) return std::unexpected(std::string(kDamaged));
  if (::fsync(fd.get()) != 0 || !fd.close()) return std::unexpected(std::string("the update could not be staged"));
  out.size = written;
  out.sha256 = digest.hex();
  return {};
}

// Unpacks the package into `into` (every entry checked first, so a refused
// package writes nothing), each file and folder flushed; the files as the
// package holds them, by path. The files' declared sizes must together stay
// within `max_bytes`: the check reads the entries' headers, so a package that
// would fill the disk is refused before anything is written.
std::expected<std::map<std::string, PackageFile>, std::string> unpack(std::span<const std::uint8_t> bytes,
                                                                      const fs::path& into, std::uint64_t max_bytes) {
  std::uint64_t declared = 0;
  auto too_large = [&] { return "the package would unpack to more than " + std::to_string(max_bytes) + " bytes"; };
  auto count = [&](archive*, archive_entry* entry, util::EntryKind kind,
                   const std::optional<std::string>&) -> std::expected<void, std::string> {
    if (kind != util::EntryKind::File) return {};
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) {
      return std::unexpected(std::string(kDamaged));
    }
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    if (size > max_bytes - declared) return std::unexpected(too_large());
    declared += size;
    return {};
  };
  if (auto checked = walk_package(bytes, count); !checked) return std::unexpected(checked.error());
  std::map<std::string, PackageFile> files;
  std::set<fs::path> folders{into};
  auto make_folder = [&](const fs::path& folder) -> std::expected<void, std::string> {
    if (auto ec = util::create_directories_synced(folder, 0755)) {
      return std::unexpected("the update could not be staged: " + ec.message());
    }
    for (fs::path f = folder; util::lies_inside(into, f); f = f.parent_path()) folders.insert(f);
    return {};
  };
  auto written = walk_package(bytes, [&](archive* a, archive_entry* entry, util::EntryKind kind,
                                         const std::optional<std::string>& relative) -> std::expected<void, std::string> {
    if (!relative) return {};
    const fs::path target = into / *relative;
    if (kind == util::EntryKind::Folder) return make_folder(target);
    if (auto made = make_folder(target.parent_path()); !made) return made;
    PackageFile file{*relative, 0, {}};
    if (auto w = write_entry(a, entry, target, file); !w) return w;
    files[*relative] = std::move(file);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  // Each file's name lives in its folder: every folder of the tree is flushed.
  for (const auto& folder : folders) {
    if (auto synced = util::sync_folder(folder); !synced) {
      return std::unexpected("the update could not be staged: " + synced.error().message());
    }
  }
  return files;
}

std::string marker_text(std::string_view version, const std::map<std::string, PackageFile>& files) {
  nlohmann::ordered_json listing = nlohmann::ordered_json::array();
  for (const auto& [path, file] : files) {
    listing.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
  }
  nlohmann::ordered_json marker = {{"version", std::string(version)}, {"files", std::move(listing)}};
  return marker.dump();
}

// The files a ready marker lists; nullopt when it is not one this program
// wrote (damaged, cut short, or of another form).
std::optional<std::vector<PackageFile>> read_marker(const fs::path& marker) {
  // A path, a size and a digest for each of the program's files.
  constexpr std::uint64_t kMaxMarkerBytes = std::uint64_t{4} << 20;
  auto text = util::read_regular_file(marker, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto json = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto listing = json.find("files");
  if (listing == json.end() || !listing->is_array() || listing->empty()) return std::nullopt;
  std::vector<PackageFile> files;
  for (const auto& item : *listing) {
    if (!item.is_object()) return std::nullopt;
    auto path = item.find("path");
    auto size = item.find("size");
    auto sha = item.find("sha256");
    if (path == item.end() || !path->is_string() || size == item.end() || !size->is_number_unsigned() ||
        sha == item.end() || !sha->is_string()) {
      return std::nullopt;
    }
    const std::string relative = path->get<std::string>();
    const auto parts = util::path_components(relative);
    if (util::plain_relative_path(parts) != relative) return std::nullopt;
    files.push_back({relative, size->get<std::uint64_t>(), sha->get<std::string>()});
  }
  return files;
}

// Whether the file at `path` is exactly `file`.
bool matches(const fs::path& path, const PackageFile& file) {
  auto digest = util::sha256_of_file(path);
  return digest && digest->size == file.size && digest->hex == file.sha256;
}

// What the staged tree holds besides its folders: regular files only, each
// by its relative path; nullopt when something else is there.
std::optional<std::set<std::string>> staged_files(const fs::path& files) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return std::nullopt;
    out.insert(it->path().lexically_relative(files).generic_string());
  }
  if (ec) return std::nullopt;
  return out;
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
  // The shared parser: it reads an object in time linear in its length and
  // bounds the nesting.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  }
  nlohmann::ordered_json json = std::move(*parsed);
  json::strip_duplicate_marks(json);
  UpdateOffer offer;
  offer.current_version = std::string(current_version);
  auto version = required_text(json, "version");
  if (!version) return std::unexpected(version.error());
  if (!parse_version(*version)) {
    return std::unexpected("invalid value for `version`: " + log::outside_answer(*version));
  }
  offer.version = std::move(*version);
  if (auto it = json.find("notes"); it != json.end() && it->is_string()) offer.body = it->get<std::string>();
  if (auto it = json.find("pub_date"); it != json.end() && !it->is_null()) {
    const std::string date = it->is_string() ? it->get<std::string>() : it->dump();
    if (!it->is_string() || !is_rfc3339(date)) {
      return std::unexpected("invalid value for `pub_date`: " + log::outside_answer(date));
    }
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
  auto answer = http.send({.method = "GET",
                           .url = settings.endpoint,
                           .headers = {{"Accept", "application/json"}},
                           .max_body_bytes = kMaxManifestBytes});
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
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  };
  if (auto made = util::create_directories_synced(work, 0700)) {
    cleanup();
    return std::unexpected("the update could not be staged: " + made.message());
  }
  auto files = unpack(package, work / std::string(kFilesFolder), settings.max_unpacked_bytes);
  if (!files) {
    cleanup();
    return std::unexpected(files.error());
  }
  // The marker lists every file with its size and digest, and is written
  // (flushed, as the tree already is) before the folder is renamed into the
  // name the next start looks for: a staged update is only ever announced
  // whole, and a copy that a power cut or a disk took back installs nothing.
  const std::string marker = marker_text(offer.version, *files);
  if (auto w = util::write_file_synced(work / std::string(kReadyMarker),
                                       std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
      !w || !util::sync_folder(work)) {
    cleanup();
    return std::unexpected(std::string("the update could not be staged"));
  }
  fs::remove_all(final_dir, ec);
  fs::rename(work, final_dir, ec);
  if (ec) {
    cleanup();
    return std::unexpected("the update could not be staged: " + ec.message());
  }
  if (auto flushed = util::sync_parent_folder(final_dir); !flushed) {
    // Not known to survive a power cut: not staged at all.
    fs::remove_all(final_dir, ec);
    return std::unexpected("the update could not be staged: " + flushed.error().message());
  }
  return {};
}

std::expected<bool, std::string> apply_staged_update(const fs::path& install_dir) {
  const fs::path dir = staging_dir(install_dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  auto drop = [&] {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    (void)util::sync_parent_folder(dir);
  };
  if (!fs::exists(dir / std::string(kReadyMarker), ec)) {
    // Left by an install that did not finish: never half-applied.
    drop();
    return false;
  }
  const fs::path files = dir / std::string(kFilesFolder);
  const auto listed = read_marker(dir / std::string(kReadyMarker));
  const auto present = staged_files(files);
  // Every staged file must still be the package's, byte for byte; a file
  // already moved by an install cut short must be in place as the package
  // holds it. Anything else (a file emptied or lost, one too many, a link)
  // installs nothing.
  bool whole = listed && present && present->size() <= listed->size();
  std::vector<const PackageFile*> to_move;
  if (whole) {
    for (const auto& file : *listed) {
      if (present->contains(file.path)) {
        whole = matches(files / file.path, file);
        to_move.push_back(&file);
      } else {
        whole = matches(install_dir / file.path, file);
      }
      if (!whole) break;
    }
    whole = whole && to_move.size() == present->size();
  }
  if (!whole) {
    drop();
    return std::unexpected(std::string("the staged update does not match its package and was not installed"));
  }
  std::set<fs::path> touched;
  for (const PackageFile* file : to_move) {
    const fs::path to = install_dir / file->path;
    if (auto made = util::create_directories_synced(to.parent_path(), 0755)) {
      return std::unexpected("the staged update could not be applied: " + made.message());
    }
    // A rename replaces a running program's file without touching the copy
    // the running process has open.
    fs::rename(files / file->path, to, ec);
    if (ec) return std::unexpected("the staged update could not be applied: " + ec.message());
    touched.insert(to.parent_path());
  }
  for (const auto& folder : touched) (void)util::sync_folder(folder);
  drop();
  return true;
}

}  // namespace tolvarin::updater
