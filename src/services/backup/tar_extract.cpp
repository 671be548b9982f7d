#include "services/backup/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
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

// The type flag of each entry as its header has it. The reader folds flags
// into others: a contiguous file, a sparse file and most unknown flags read
// as a regular file, a GNU dump folder as a folder, and a global extended
// header disappears into the entry after it. Only a regular file or a folder
// may be restored, so the headers are read again here, as their bytes pass
// to the reader. An entry is known by the offset of its first record (a
// long-name record or an extended header, else its own header), which is
// the offset the reader gives for the entry it returns.
class TypeFlagWatch {
 public:
  void feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && mode_ != Mode::Stopped) {
      if (mode_ == Mode::Header) {
        const std::size_t n = std::min(bytes.size(), header_.size() - header_fill_);
        std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_fill_));
        header_fill_ += n;
        offset_ += n;
        bytes = bytes.subspan(n);
        if (header_fill_ == header_.size()) header_done();
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), data_left_));
      if (keep_) kept_.append(reinterpret_cast<const char*>(bytes.data()), std::min(n, keep_left_));
      keep_left_ -= std::min(n, keep_left_);
      data_left_ -= n;
      offset_ += n;
      bytes = bytes.subspan(n);
      if (data_left_ == 0) data_done();
    }
  }

  // Whether the entry whose records begin at `offset`, the next one seen, is
  // made only of records of the types taken; false also when no entry was
  // seen to begin there (headers this watch could not follow, or an entry
  // the reader passed over).
  bool taken(std::uint64_t offset) {
    if (entries_.empty() || entries_.front().first != offset) return false;
    const bool ok = entries_.front().second;
    entries_.pop_front();
    return ok;
  }

  // Whether the next entry the reader has to return is one of a type not
  // taken: when the reader fails on it (it folds some such records into
  // what follows them, and then finds no header where it expects one), the
  // type is what refuses it.
  bool refused_next() const { return !entries_.empty() && !entries_.front().second; }

  // Once the reader has found the end: whether every entry seen was asked
  // about. A record the reader never returned (a global header just before
  // the end, headers this watch could not follow) leaves this false.
  bool ended_cleanly() const { return !lost_ && entries_.empty() && !start_; }

 private:
  static constexpr std::size_t kBlock = 512;
  // A long name or extended header larger than this is not followed (the
  // entry is then refused): no name of a backup comes near it.
  static constexpr std::size_t kMaxKept = 64 * 1024;

  enum class Mode { Header, Data, Stopped };

  // A size field as tar readers take it: base-256 when its first byte has
  // the high bit, else octal digits after blanks.
  static std::optional<std::uint64_t> size_field(std::span<const std::uint8_t> f) {
    std::uint64_t v = 0;
    if ((f[0] & 0x80) != 0) {
      if (f[0] != 0x80) return std::nullopt;  // negative, or too large
      for (std::size_t i = 1; i < f.size(); ++i) {
        if (v >> 55 != 0) return std::nullopt;
        v = (v << 8) | f[i];
      }
      return v;
    }
    std::size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
      if (v >> 60 != 0) return std::nullopt;
      v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
    }
    return v;
  }

  static std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

  static bool ends_with_slash(std::string_view name) { return !name.empty() && name.back() == '/'; }

  void stop() { mode_ = Mode::Stopped; }
  // Headers not followed: no entry after this point is known.
  void lose() {
    lost_ = true;
    stop();
  }

  // The "size" and "path" an extended header gives the entry after it.
  bool read_extended(std::string_view records) {
    while (!records.empty()) {
      const std::size_t space = records.find(' ');
      if (space == std::string_view::npos || space == 0) return false;
      std::size_t length = 0;
      for (char c : records.substr(0, space)) {
        if (c < '0' || c > '9' || length > records.size()) return false;
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') return false;
      const std::string_view record = records.substr(space + 1, length - space - 2);
      records.remove_prefix(length);
      const std::size_t equals = record.find('=');
      if (equals == std::string_view::npos) return false;
      const std::string_view key = record.substr(0, equals);
      const std::string_view value = record.substr(equals + 1);
      if (key == "path") {
        path_ = std::string(value);
      } else if (key == "size") {
        std::uint64_t v = 0;
        if (value.empty()) return false;
        for (char c : value) {
          if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        size_ = v;
      }
    }
    return true;
  }

  void header_done() {
    header_fill_ = 0;
    const std::span<const std::uint8_t> h(header_);
    if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) {
      // The end of the archive (the reader reads nothing after it).
      stop();
      return;
    }
    if (!start_) start_ = offset_ - kBlock;
    const char flag = static_cast<char>(h[156]);
    const auto size = size_field(h.subspan(124, 12));
    if (!size) {
      lose();
      return;
    }
    if (flag == 'L' || flag == 'K' || flag == 'x') {
      // Records of the entry that follows, folded into it by the reader.
      kind_ = flag;
      keep_ = flag != 'K';
      if (keep_ && *size > kMaxKept) {
        lose();
        return;
      }
      kept_.clear();
      keep_left_ = keep_ ? static_cast<std::size_t>(*size) : 0;
      begin_data(padded(*size));
      return;
    }
    const bool ok = flag == '\0' || flag == '0' || flag == '5';
    entries_.emplace_back(*start_, ok);
    if (!ok) {
      // Refused where the reader reaches it; nothing after it is read.
      stop();
      return;
    }
    // Where the reader takes the data to end: a folder, or a regular file
    // whose name ends with "/" (read as a folder), has none.
    std::string_view name;
    if (path_) {
      name = *path_;
    } else if (long_name_) {
      name = *long_name_;
    } else {
      const auto field = h.subspan(0, 100);
      name = std::string_view(reinterpret_cast<const char*>(field.data()),
                              static_cast<std::size_t>(std::find(field.begin(), field.end(), 0) - field.begin()));
    }
    const std::uint64_t data = flag == '5' || ends_with_slash(name) ? 0 : size_.value_or(*size);
    start_.reset();
    path_.reset();
    long_name_.reset();
    size_.reset();
    kind_ = 0;
    begin_data(padded(data));
  }

  void begin_data(std::uint64_t length) {
    data_left_ = length;
    mode_ = Mode::Data;
    if (length == 0) data_done();
  }

  void data_done() {
    mode_ = Mode::Header;
    if (kind_ == 'L') {
      long_name_ = kept_.substr(0, kept_.find('\0'));
    } else if (kind_ == 'x' && !read_extended(kept_)) {
      lose();
      return;
    }
    kind_ = 0;
    keep_ = false;
    kept_.clear();
  }

  Mode mode_ = Mode::Header;
  bool lost_ = false;
  std::uint64_t offset_ = 0;  // of the next byte fed
  std::array<std::uint8_t, kBlock> header_{};
  std::size_t header_fill_ = 0;
  std::uint64_t data_left_ = 0;  // data and padding of the current record
  // The record whose data is being read: 'L', 'K' or 'x' (their data is
  // kept, but a long link's), 0 for an entry's own data.
  char kind_ = 0;
  bool keep_ = false;
  std::string kept_;
  std::size_t keep_left_ = 0;
  // What the records read so far give the entry they belong to.
  std::optional<std::uint64_t> start_;
  std::optional<std::string> path_, long_name_;
  std::optional<std::uint64_t> size_;
  // Entries seen and not yet asked about: the offset of their first record,
  // and whether every record of theirs has a type taken.
  std::deque<std::pair<std::uint64_t, bool>> entries_;
};

// libarchive pulls the tar stream through this. It reads every byte through
// it (no skip callback is given, so nothing passes by the watch).
struct Source {
  TarStream stream;
  std::optional<std::string> error;
  TypeFlagWatch types;
};

la_ssize_t source_read(struct archive* a, void* client, const void** buffer) {
  auto* source = static_cast<Source*>(client);
  auto piece = source->stream.next();
  if (!piece) {
    source->error = std::move(piece.error());
    archive_set_error(a, EIO, "%s", source->error->c_str());
    return -1;
  }
  source->types.feed(*piece);
  *buffer = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

class Reader {
 public:
  explicit Reader(TarStream stream) : source_{std::move(stream), std::nullopt, {}} {}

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
      if (source_.types.refused_next()) return std::unexpected(std::string(kSpecialEntry));
      return std::unexpected("tar entry: " + error_text());
    }
    return entry;
  }

  // Whether the entry last returned has, as written, only records of the
  // types a backup may hold.
  bool of_a_type_taken() {
    const la_int64_t at = archive_read_header_position(archive_.get());
    return at >= 0 && source_.types.taken(static_cast<std::uint64_t>(at));
  }
  // At the end of the archive: whether the reader returned every entry the
  // headers hold.
  bool every_entry_returned() const { return source_.types.ended_cleanly(); }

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
    if (entry == nullptr) {
      if (!reader.every_entry_returned()) return std::unexpected(std::string(kSpecialEntry));
      return {};
    }
    if (++entries > limits.max_entries) {
      return std::unexpected(std::string("archive: plus d'entrées que n'en déclare son manifeste"));
    }

    auto path = reader.path_of(entry);
    if (!path) return std::unexpected(std::move(path.error()));

    // The type comes first: a link is refused wherever it lies.
    const auto kind = util::unpackable_kind(entry);
    if (!kind || !reader.of_a_type_taken()) return std::unexpected(std::string(kSpecialEntry));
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
