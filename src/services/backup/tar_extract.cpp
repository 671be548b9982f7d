#include "services/backup/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "util/archive_entry.h"
#include "util/private_dirs.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace tolvarin::backup {
namespace {

constexpr std::string_view kSpecialEntry = "entrée d'archive non autorisée (lien ou type spécial)";
constexpr std::string_view kLargerThanDeclared = "entrée plus volumineuse que ce que déclare son manifeste: ";

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive pulls the tar stream through this.
struct Source {
  TarStream stream;
  std::optional<std::string> error;
};

la_ssize_t source_read(struct archive* a, void* client, const void** buffer) {
  auto* source = static_cast<Source*>(client);
  auto piece = source->stream.next();
  if (!piece) {
    source->error = std::move(piece.error());
    archive_set_error(a, EIO, "%s", source->error->c_str());
    return -1;
  }
  *buffer = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

class Reader {
 public:
  explicit Reader(TarStream stream) : source_{std::move(stream), std::nullopt} {}

  std::expected<void, std::string> open() {
    archive_.reset(archive_read_new());
    if (!archive_ || archive_read_support_format_tar(archive_.get()) != ARCHIVE_OK ||
        archive_read_open(archive_.get(), &source_, nullptr, &source_read, nullptr) != ARCHIVE_OK) {
      return std::unexpected("tar entries: " + error_text());
    }
    return {};
  }

  // The next entry; nullptr at the end of the archive.
  std::expected<archive_entry*, std::string> next() {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      if (source_.error) return std::unexpected(*source_.error);
      return std::unexpected("tar entry: " + error_text());
    }
    return entry;
  }

  std::expected<std::string, std::string> path_of(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return std::unexpected(std::string("entry path: the name cannot be decoded"));
    return std::string(path);
  }

  // Copies the current entry's data into `fd`; `too_large` when a block
  // would end past `max_size` (nothing of it is written).
  std::expected<void, std::string> copy_data(int fd, const std::filesystem::path& file, util::Sha256& digest,
                                             std::uint64_t max_size, const std::string& too_large) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(archive_.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        // The stream's own failure (too large, damaged) says more than where
        // it was met.
        if (source_.error) return std::unexpected(*source_.error);
        return std::unexpected("extract '" + file.string() + "': " + error_text());
      }
      // A sparse entry's blocks carry their own offsets: the end of each,
      // not the bytes read, is what lands on disk.
      if (offset < 0 || static_cast<std::uint64_t>(offset) > max_size ||
          size > max_size - static_cast<std::uint64_t>(offset)) {
        return std::unexpected(too_large);
      }
      const auto* bytes = static_cast<const char*>(block);
      digest.update(std::string_view(bytes, size));
      for (std::size_t done = 0; done < size;) {
        const ssize_t n =
            ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected("extract '" + file.string() +
                                 "': " + std::error_code(errno, std::generic_category()).message());
        }
        done += static_cast<std::size_t>(n);
      }
    }
  }

 private:
  std::string error_text() const {
    if (source_.error) return *source_.error;
    const char* text = archive_ ? archive_error_string(archive_.get()) : nullptr;
    return text != nullptr ? text : "archive reader failure";
  }

  Source source_;
  std::unique_ptr<struct archive, ReadFree> archive_;
};

// The stream's own failure (too large, damaged compression) is the message,
// whatever step of the reader met it.
std::string system_message(const std::error_code& ec) { return ec.message(); }

}  // namespace

bool is_plain_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  // Every component plain: no empty one (a doubled or trailing "/"), none
  // dropped while rebuilding ("."), none refused.
  const auto parts = util::path_components(name);
  const auto rebuilt = util::plain_relative_path(parts);
  return rebuilt && *rebuilt == name;
}

std::expected<std::string, std::string> scan_tar_prefix(TarStream stream) {
  Reader reader(std::move(stream));
  if (auto opened = reader.open(); !opened) return std::unexpected(std::move(opened.error()));
  for (;;) {
    auto entry = reader.next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry == nullptr) return std::unexpected(std::string("archive vide"));
    auto path = reader.path_of(*entry);
    if (!path) return std::unexpected(std::move(path.error()));
    const auto parts = util::path_components(*path);
    if (!parts.empty() && parts.front().part == util::PathPart::Normal) return std::string(parts.front().text);
  }
}

std::expected<void, std::string> extract_tar_hardened(TarStream stream, const std::filesystem::path& staging,
                                                      std::string_view top, const ExtractLimits& limits,
                                                      std::map<std::string, std::string>* digests) {
  if (const std::error_code made = util::create_private_directories(staging)) {
    return std::unexpected("staging_dir create_dir_all: " + system_message(made));
  }
  std::error_code ec;
  std::filesystem::directory_iterator listing(staging, ec);
  if (ec) return std::unexpected("staging_dir read_dir: " + system_message(ec));
  if (listing != std::filesystem::directory_iterator()) {
    return std::unexpected(
        std::string("staging dir must be empty for a hardened extraction (pre-existing symlink risk)"));
  }

  Reader reader(std::move(stream));
  if (auto opened = reader.open(); !opened) return std::unexpected(std::move(opened.error()));
  std::uint64_t entries = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(std::move(next.error()));
    archive_entry* entry = *next;
    if (entry == nullptr) return {};
    if (++entries > limits.max_entries) {
      return std::unexpected(std::string("archive: plus d'entrées que n'en déclare son manifeste"));
    }

    auto path = reader.path_of(entry);
    if (!path) return std::unexpected(std::move(path.error()));

    // The type comes first: a link is refused wherever it lies.
    const auto kind = util::unpackable_kind(entry);
    if (!kind) return std::unexpected(std::string(kSpecialEntry));
    const bool folder = *kind == util::EntryKind::Folder;

    const auto parts = util::path_components(*path);
    if (parts.empty() || parts.front().part != util::PathPart::Normal || parts.front().text != top) {
      return std::unexpected("entrée hors préfixe attendu: " + *path);
    }
    if (parts.size() == 1) continue;

    const auto below_parts = std::span(parts).subspan(1);
    const auto safe = util::plain_relative_path(below_parts);
    if (!safe) {
      std::string below;  // the path under the top folder, as written
      for (const auto& c : below_parts) {
        if (!below.empty()) below += '/';
        below += c.text;
      }
      return std::unexpected("chemin d'entrée non sûr: " + below);
    }
    const std::string& rebuilt = *safe;

    if (!folder && !rebuilt.starts_with("db/") && !rebuilt.starts_with("files/invoices/") &&
        !rebuilt.starts_with("config/")) {
      continue;
    }

    const std::filesystem::path destination = staging / rebuilt;
    if (!util::lies_inside(staging, destination)) {
      return std::unexpected("destination hors staging: " + destination.string());
    }
    // Every folder owner-only, whatever the umask: they hold the practice.
    if (folder) {
      if (const std::error_code made = util::create_private_directories(destination)) {
        return std::unexpected("mkdir '" + destination.string() + "': " + system_message(made));
      }
      continue;
    }
    // A file larger than declared is refused before a byte of it lands.
    const auto declared = limits.file_sizes.find(rebuilt);
    const std::uint64_t max_size = declared != limits.file_sizes.end() ? declared->second : limits.other_file_bytes;
    const std::string too_large = std::string(kLargerThanDeclared) + rebuilt;
    if (archive_entry_size_is_set(entry) != 0 &&
        (archive_entry_size(entry) < 0 || static_cast<std::uint64_t>(archive_entry_size(entry)) > max_size)) {
      return std::unexpected(too_large);
    }
    const auto parent = destination.parent_path();
    if (const std::error_code made = util::create_private_directories(parent)) {
      return std::unexpected("mkdir '" + parent.string() + "': " + system_message(made));
    }
    util::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      return std::unexpected("create '" + destination.string() +
                             "': " + std::error_code(errno, std::generic_category()).message());
    }
    util::Sha256 digest;
    if (auto copied = reader.copy_data(fd.get(), destination, digest, max_size, too_large); !copied) return copied;
    if (digests != nullptr) (*digests)[rebuilt] = digest.hex();
  }
}

}  // namespace tolvarin::backup
