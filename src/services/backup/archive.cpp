/*
 * Packs folders and files into a tar, compresses it as one zstd stream, seals it with AES-GCM
 * behind a fixed header and a trailing tag, and reads such files back. When writing, tar blocks
 * pass through a compressing sink to a callback that either gathers them in memory or encrypts and
 * writes them to a descriptor. When reading, a region of a file is decrypted block by block and
 * can feed a streaming decompressor. The tag sits at the very end, so the block-wise plaintext
 * reader hands out bytes before they are verified; its consumer must read through to the end
 * before relying on them.
 */
#include "services/backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "util/aes_gcm.h"
#include "util/log.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/secret.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace tolvarin::backup {
namespace {

// Fixed once: every archive ever written is authenticated under it.
constexpr std::string_view kArchiveLabel = "tolvarin:bkz:v1";
// Catches a slip that changes the label's length at build time. Sealing and opening must pass the
// same bytes, or the tag check fails on existing archives.
static_assert(kArchiveLabel.size() == 15);

// The header's layout: magic at 0, version at 4, backup type at 5, two zero bytes, creation time
// at 8, the reserved fields at 16 and 32, the nonce at 48 and the plaintext length at 60. The last
// field ends at 60 + 8 = 68, so kBkzHeaderSize may not be smaller.
constexpr std::size_t kNonceOffset = 48;
constexpr std::size_t kPlainLengthOffset = 60;
constexpr int kCompressionLevel = 3;
// 1 MiB (1,048,576 bytes): the block size for reading source files, for decrypting a region and
// for handing out a raw tar.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Writes the lowest byte first whatever the machine's own byte order, so files can move between
// machines: 0x0102 becomes 02 01 followed by six zero bytes.
void store_le64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The reverse of store_le64: it starts from the highest byte at index 7 and shifts each earlier
// one in below it, so 02 01 00 … gives 0x0102 again.
std::uint64_t load_le64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// `out` must have room for the whole header. The length is that of the encrypted content alone,
// without header or tag; seal_tree_tar_into passes 0 first and overwrites the field later.
void write_header(std::uint8_t* out, const BkzHeader& header, std::span<const std::uint8_t, 12> nonce,
                  std::uint64_t plaintext_len) {
  std::memcpy(out, "BKZ1", 4);
  out[4] = 1;
  out[5] = header.backup_type;
  out[6] = 0;
  out[7] = 0;
  store_le64(out + 8, header.created_at);
  std::copy(header.reserved_a.begin(), header.reserved_a.end(), out + 16);
  std::copy(header.reserved_b.begin(), header.reserved_b.end(), out + 32);
  std::copy(nonce.begin(), nonce.end(), out + kNonceOffset);
  store_le64(out + kPlainLengthOffset, plaintext_len);
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// Expects `file` to hold kBkzHeaderSize spare bytes followed by the plaintext. The plaintext is
// encrypted where it lies and the tag appended, so no second buffer of that size is needed, unless
// appending the tag outgrows the vector's capacity. A file with nothing after the header room is
// accepted and gives an empty sealed content.
std::expected<void, std::string> bkz_seal_in_place(const util::Key32& key, std::vector<std::uint8_t>& file,
                                                   const BkzHeader& header) {
  if (file.size() < kBkzHeaderSize) return std::unexpected("aes-gcm encrypt: no room for the header");
  // A new random nonce for each seal: under GCM, using one nonce twice with the same key breaks
  // both secrecy and authentication. It is stored in the header because opening needs it.
  const auto nonce = util::random_array<util::kGcmNonceSize>();
  const std::size_t plain = file.size() - kBkzHeaderSize;
  std::array<std::uint8_t, util::kGcmTagSize> tag{};
  if (auto sealed = util::aes_gcm_encrypt_in_place(key, nonce, kArchiveLabel,
                                                   std::span(file.data() + kBkzHeaderSize, plain), tag);
      !sealed) {
    return std::unexpected("aes-gcm encrypt: " + sealed.error());
  }
  // Filled in only after encryption succeeded, so a failure leaves the header room as the caller
  // gave it.
  write_header(file.data(), header, nonce, plain);
  file.insert(file.end(), tag.begin(), tag.end());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> bkz_encrypt(const util::Key32& key,
                                                                  std::span<const std::uint8_t> plaintext,
                                                                  const BkzHeader& header) {
  std::vector<std::uint8_t> file;
  // Counts the tag as well, so the append in bkz_seal_in_place does not move the buffer.
  file.reserve(kBkzHeaderSize + plaintext.size() + util::kGcmTagSize);
  file.resize(kBkzHeaderSize);
  file.insert(file.end(), plaintext.begin(), plaintext.end());
  if (auto sealed = bkz_seal_in_place(key, file, header); !sealed) return std::unexpected(std::move(sealed.error()));
  return file;
}

namespace {

// The checks of a BKZ1 file's first bytes, in their order, for a file of
// `size` bytes (`head`: its first kBkzHeaderSize bytes, or all of a shorter
// file).
std::expected<BkzHeader, std::string> read_header(std::span<const std::uint8_t> head, std::uint64_t size) {
  // Must come first: `head` may be shorter than the fields read below, and the minimum size is
  // what guarantees they are there.
  if (size < kBkzMinimumSize) return std::unexpected("bkz too short: " + std::to_string(size) + " bytes");
  if (std::memcmp(head.data(), "BKZ1", 4) != 0) return std::unexpected("invalid BKZ magic");
  if (head[4] != 1) return std::unexpected("unsupported BKZ version: " + std::to_string(head[4]));
  // Types 0 and 1 are accepted. A new type must be let in here before files carrying it can be
  // read.
  if (head[5] >= 2) return std::unexpected("unknown backup type: " + std::to_string(head[5]));
  BkzHeader header;
  header.backup_type = head[5];
  header.created_at = load_le64(head.data() + 8);
  std::copy_n(head.data() + 16, 16, header.reserved_a.begin());
  std::copy_n(head.data() + 32, 16, header.reserved_b.begin());
  return header;
}

constexpr std::string_view kNotAuthentic = "bkz decryption failed (wrong key or corrupted)";

}  // namespace

// On success the plaintext lies where the ciphertext was: the header still stands before it and
// the tag after it, and the caller has to skip both, as bkz_decrypt does.
std::expected<BkzHeader, std::string> bkz_open_in_place(const util::Key32& key, std::span<std::uint8_t> file) {
  auto header = read_header(file.first(std::min(file.size(), kBkzHeaderSize)), file.size());
  if (!header) return header;
  // What remains between header and tag. read_header has already refused sizes below
  // kBkzMinimumSize, so the subtraction cannot wrap around.
  const std::size_t plain = file.size() - kBkzMinimumSize;
  if (!util::aes_gcm_decrypt_in_place(key, std::span<const std::uint8_t, 12>(file.data() + kNonceOffset, 12),
                                      kArchiveLabel, std::span(file.data() + kBkzHeaderSize, plain),
                                      std::span<const std::uint8_t, 16>(file.data() + kBkzHeaderSize + plain, 16))) {
    return std::unexpected(std::string(kNotAuthentic));
  }
  return header;
}

// ---------------------------------------------------------------- a BKZ1 file read in blocks

namespace {

// Reads a region of a file block by block: the header, then the ciphertext
// decrypted in place, then the tag.
class RegionReader {
 public:
  // Opens the file once and keeps the descriptor, so later reads go to the same file even if its
  // path is replaced meanwhile.
  static std::expected<RegionReader, std::string> open(const BkzRegion& region) {
    util::UniqueFd fd(::open(region.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected("read bkz: " + system_text(errno));
    return RegionReader(std::move(fd), region);
  }

  // Exactly `out.size()` bytes at `at` within the region.
  std::expected<void, std::string> read_at(std::uint64_t at, std::span<std::uint8_t> out) const {
    // pread may return fewer bytes than asked for, so the loop goes on until `out` is full. It
    // takes an absolute offset and leaves the descriptor's position alone, which is why this
    // method can be const and called in any order.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n =
          ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(region_.offset + at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("read bkz: " + system_text(errno));
      }
      if (n == 0) return std::unexpected(std::string("read bkz: the file shrank while it was read"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Reads and checks the header; `nonce` is set only if the checks pass. For a region shorter than
  // a header, just the bytes it has are read, so read_header can report the size instead of the
  // read failing.
  std::expected<BkzHeader, std::string> header(std::array<std::uint8_t, util::kGcmNonceSize>& nonce) const {
    std::array<std::uint8_t, kBkzHeaderSize> head{};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(region_.size, kBkzHeaderSize));
    if (auto r = read_at(0, std::span(head).first(n)); !r) return std::unexpected(std::move(r.error()));
    auto header = read_header(std::span(head).first(n), region_.size);
    if (header) std::copy_n(head.begin() + kNonceOffset, nonce.size(), nonce.begin());
    return header;
  }

  // Valid only after header() has succeeded: that is what rules out a region smaller than
  // kBkzMinimumSize, for which this unsigned subtraction would wrap to a huge number.
  std::uint64_t ciphertext_size() const { return region_.size - kBkzMinimumSize; }
  std::expected<std::array<std::uint8_t, util::kGcmTagSize>, std::string> tag() const {
    std::array<std::uint8_t, util::kGcmTagSize> tag{};
    if (auto r = read_at(region_.size - tag.size(), tag); !r) return std::unexpected(std::move(r.error()));
    return tag;
  }

 private:
  // Private so that a reader exists only with a file that was opened: open() is the way in.
  RegionReader(util::UniqueFd fd, BkzRegion region) : fd_(std::move(fd)), region_(std::move(region)) {}
  util::UniqueFd fd_;
  BkzRegion region_;
};

// Decrypts the region's ciphertext block by block into `buffer`; `use`
// takes each decrypted block. The tag is checked after the last.
std::expected<void, std::string> decrypt_blocks(const RegionReader& reader, util::GcmStreamOpener& opener,
                                                std::uint64_t& at, std::vector<std::uint8_t>& buffer,
                                                std::span<std::uint8_t>& piece) {
  // One call handles one block. `at` counts from the region's start, header included, and moves on
  // only after the block was read and decrypted. With 2.5 MiB of ciphertext and a 1 MiB buffer,
  // successive calls give 1 MiB, 1 MiB, 0.5 MiB and then an empty piece, which tells the caller to
  // check the tag.
  const std::uint64_t end = kBkzHeaderSize + reader.ciphertext_size();
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
  piece = std::span(buffer.data(), n);
  if (n == 0) return {};
  if (auto r = reader.read_at(at, piece); !r) return r;
  if (!opener.update(piece)) return std::unexpected(std::string(kNotAuthentic));
  at += n;
  return {};
}

}  // namespace

// Decrypts the whole region and throws the plaintext away, to learn whether the tag matches.
// Unlike bkz_plaintext_reader it gives nothing out before that, and memory use stays at one block
// however large the file is.
std::expected<BkzHeader, std::string> bkz_authenticate(const util::Key32& key, const BkzRegion& region) {
  auto reader = RegionReader::open(region);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::array<std::uint8_t, util::kGcmNonceSize> nonce{};
  auto header = reader->header(nonce);
  if (!header) return header;
  auto opener = util::GcmStreamOpener::start(key, nonce, kArchiveLabel);
  if (!opener) return std::unexpected(std::string(kNotAuthentic));
  std::vector<std::uint8_t> buffer(kReadChunk);
  std::uint64_t at = kBkzHeaderSize;
  for (;;) {
    std::span<std::uint8_t> piece;
    if (auto r = decrypt_blocks(*reader, *opener, at, buffer, piece); !r) return std::unexpected(std::move(r.error()));
    if (piece.empty()) break;
  }
  // The last decrypted block is still in the buffer; earlier ones were overwritten by those that
  // followed.
  util::secure_wipe(buffer.data(), buffer.size());
  auto tag = reader->tag();
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (!opener->finish(*tag)) return std::unexpected(std::string(kNotAuthentic));
  return header;
}

// Returns a callable that gives the next decrypted block on each call and an empty span at the
// end. A block is a view into the pass's buffer and is overwritten by the next call. Nothing is
// opened until the first call, so a missing file or a bad header is reported there and not here.
BkzPlaintextReader bkz_plaintext_reader(const util::Key32& key, const BkzRegion& region) {
  // The state of one run through the region, held through a shared pointer: copies of the returned
  // callable continue the same run instead of starting their own.
  struct Pass {
    std::optional<RegionReader> reader;
    std::optional<util::GcmStreamOpener> opener;
    std::vector<std::uint8_t> buffer;
    std::uint64_t at = kBkzHeaderSize;
    bool done = false;
    ~Pass() {
      // The buffer is empty if no call ever got as far as starting, and then there is nothing to
      // wipe.
      if (!buffer.empty()) util::secure_wipe(buffer.data(), buffer.size());
    }
  };
  auto pass = std::make_shared<Pass>();
  // Key and region are captured by value, so the callable may outlive the caller's own.
  // `pass->reader` doubles as the mark of having started and is set only once the header and the
  // opener are good; after a failure the next call tries from the beginning.
  auto started = [key, region, pass]() -> std::expected<void, std::string> {
    if (pass->reader) return {};
    auto reader = RegionReader::open(region);
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::array<std::uint8_t, util::kGcmNonceSize> nonce{};
    if (auto header = reader->header(nonce); !header) return std::unexpected(std::move(header.error()));
    auto opener = util::GcmStreamOpener::start(key, nonce, kArchiveLabel);
    if (!opener) return std::unexpected(std::string(kNotAuthentic));
    pass->reader.emplace(std::move(*reader));
    pass->opener.emplace(std::move(*opener));
    pass->buffer.resize(kReadChunk);
    return {};
  };
  return [pass, started]() -> std::expected<std::span<const std::uint8_t>, std::string> {
    if (pass->done) return std::span<const std::uint8_t>{};
    if (auto r = started(); !r) return std::unexpected(std::move(r.error()));
    std::span<std::uint8_t> piece;
    if (auto r = decrypt_blocks(*pass->reader, *pass->opener, pass->at, pass->buffer, piece); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (!piece.empty()) return std::span<const std::uint8_t>(piece);
    // Everything given out is vouched for only now.
    pass->done = true;
    auto tag = pass->reader->tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!pass->opener->finish(*tag)) return std::unexpected(std::string(kNotAuthentic));
    return std::span<const std::uint8_t>{};
  };
}

// Works on a copy, as the caller's bytes are read-only and opening decrypts in place. The copy is
// then cut down to the plaintext alone.
std::expected<BkzPlain, std::string> bkz_decrypt(const util::Key32& key, std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> copy(file.begin(), file.end());
  auto header = bkz_open_in_place(key, copy);
  if (!header) return std::unexpected(std::move(header.error()));
  // Erased rather than resized: g++ 12 at -O3 with the sanitizers takes a
  // shrinking resize for a huge growth and fails the build on it.
  copy.erase(copy.end() - static_cast<std::ptrdiff_t>(util::kGcmTagSize), copy.end());
  copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(kBkzHeaderSize));
  return BkzPlain{*header, std::move(copy)};
}

// ---------------------------------------------------------------- writing

namespace {

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Receives the tar writer's blocks and compresses them as they come, handing
// each compressed chunk to `emit` (which may change it where it lies; false
// with `error` set stops the archive).
struct ZstdSink {
  // Borrowed: write_tree_tar owns the context and keeps it alive longer than the sink.
  ZSTD_CCtx* cctx = nullptr;
  std::function<bool(std::span<std::uint8_t>, std::string&)> emit;
  std::string error;
  // 128 KiB of output room, used again for each round. `emit` has to finish with a chunk before it
  // returns.
  std::array<std::uint8_t, 1 << 17> chunk{};

  // Compresses one input completely. With ZSTD_e_continue it is done when the input is used up,
  // though zstd may still hold data back; with ZSTD_e_end it is done when zstd returns 0, meaning
  // the frame is closed and flushed. One input can therefore lead to no emitted chunk or to
  // several.
  bool feed(const void* data, std::size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, size, 0};
    for (;;) {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(left)) {
        error = std::string("zstd compress: ") + ZSTD_getErrorName(left);
        return false;
      }
      if (o.pos > 0 && !emit(std::span(chunk.data(), o.pos), error)) return false;
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return true;
    }
  }
};

// libarchive's write callback. -1 makes the write fail on its side; the real reason stays in
// `sink->error`, which write_tree_tar prefers over libarchive's own text.
la_ssize_t sink_write(struct archive*, void* client, const void* buffer, std::size_t length) {
  auto* sink = static_cast<ZstdSink*>(client);
  if (!sink->feed(buffer, length, ZSTD_e_continue)) return -1;
  return static_cast<la_ssize_t>(length);
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

class TreeWriter {
 public:
  // `top` and `files` are not copied, so both must outlive the writer. One read buffer serves the
  // whole tree, since files are archived one after another.
  TreeWriter(struct archive* a, std::string_view top, std::vector<TreeFile>& files)
      : archive_(a), top_(top), files_(files), buffer_(kReadChunk) {}

  // A folder entry and, depth-first, everything below it. Links and other
  // special items are refused, or, in a live folder (`skip_special`), passed
  // over with a log line: a link loop cannot make the walk endless and
  // nothing outside the folder is read.
  std::expected<void, std::string> add_folder(const std::filesystem::path& folder, const std::string& relative,
                                              bool skip_special) {
    if (auto r = folder_entry(relative); !r) return r;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("read_dir: " + ec.message());
    // Gathered first and sorted by name, because the directory iterator promises no order. With
    // the fixed times and permissions set in header(), an unchanged tree gives the same tar each
    // time.
    std::vector<std::filesystem::directory_entry> items;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected("dir entry: " + ec.message());
      items.push_back(*it);
    }
    // A failed step can also end the loop by leaving the iterator at its end, so the error is
    // looked at once more here; otherwise a partly listed folder would pass for a complete one.
    if (ec) return std::unexpected("dir entry: " + ec.message());
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& item : items) {
      const std::string name = item.path().filename().string();
      const std::string child = relative.empty() ? name : relative + "/" + name;
      // Looks at the item itself without following links, so a link to a folder counts as a link
      // and is never walked into.
      const auto status = item.symlink_status(ec);
      if (ec) return std::unexpected("dir entry: " + ec.message());
      if (std::filesystem::is_directory(status)) {
        if (auto r = add_folder(item.path(), child, skip_special); !r) return r;
      } else if (std::filesystem::is_regular_file(status)) {
        if (auto r = add_file(item.path(), child); !r) return r;
      } else if (skip_special) {
        // File names can carry a patient's name: the path is not logged.
        log::info("backup",
                  std::filesystem::is_symlink(status) ? "archive: lien ignoré" : "archive: élément spécial ignoré");
      } else {
        return std::unexpected("tar append: not a regular file or folder");
      }
    }
    return {};
  }

  // The entries of the folders that hold `relative`, each written once and
  // before what it holds.
  std::expected<void, std::string> parents_of(const std::string& relative) {
    if (auto r = folder_entry(""); !r) return r;
    for (std::size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
      if (auto r = folder_entry(relative.substr(0, at)); !r) return r;
    }
    return {};
  }

  std::expected<void, std::string> add_file(const std::filesystem::path& file, const std::string& relative) {
    // Opened without waiting: a FIFO put in the file's place since the
    // folder was listed is refused rather than waited on. The text names no
    // file (an invoice's name carries the patient's).
    auto opened = util::open_regular_file(file);
    if (!opened && opened.error().kind == util::FileError::Kind::not_regular) {
      return std::unexpected("tar append: not a regular file or folder");
    }
    if (!opened) return std::unexpected("read: " + system_text(opened.error().code.value()));
    const util::UniqueFd fd = std::move(opened->fd);
    const std::uint64_t size = opened->size;
    // A tar entry states its size ahead of its data, so the size taken at opening is binding from
    // here on. The loop below reads at most that much: bytes added to the file later are left out,
    // and a file that became shorter is an error.
    if (auto r = header(relative, AE_IFREG, 0600, size); !r) return r;
    util::Sha256 digest;
    std::uint64_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd.get(), buffer_.data(), std::min<std::uint64_t>(buffer_.size(), size - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("read: " + system_text(errno));
      }
      if (n == 0) return std::unexpected("read: the file shrank while it was archived");
      digest.update(std::span(buffer_.data(), static_cast<std::size_t>(n)));
      if (archive_write_data(archive_, buffer_.data(), static_cast<std::size_t>(n)) != n) {
        return std::unexpected(writer_error());
      }
      done += static_cast<std::uint64_t>(n);
    }
    // Recorded only once the whole content went into the archive. The hash covers the bytes
    // actually archived, before compression.
    files_.push_back(TreeFile{relative, digest.hex(), size});
    return {};
  }

 private:
  std::expected<void, std::string> folder_entry(const std::string& relative) {
    // Items can share parent folders, and add_folder asks again for a folder parents_of has
    // already written; the set lets the second request pass without a second entry.
    if (!written_folders_.insert(relative).second) return {};
    return header(relative, AE_IFDIR, 0700, 0);
  }

  std::expected<void, std::string> header(const std::string& relative, unsigned type, int mode, std::uint64_t size) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    const std::string path = relative.empty() ? std::string(top_) : std::string(top_) + "/" + relative;
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(mode));
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    // Modification times and real permissions are not kept: each entry gets time 0 and the fixed
    // mode its caller passes.
    archive_entry_set_mtime(entry.get(), 0, 0);
    if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) return std::unexpected(writer_error());
    return {};
  }

  std::string writer_error() const {
    const char* text = archive_error_string(archive_);
    return std::string("tar append: ") + (text != nullptr ? text : "archive writer failure");
  }

  struct archive* archive_;
  std::string_view top_;
  std::vector<TreeFile>& files_;
  std::vector<std::uint8_t> buffer_;
  std::set<std::string> written_folders_;
};

// An estimate used to reserve memory in compress_tree_tar. If it falls short, the buffer has to
// grow, but the archive stays correct.
std::uint64_t bytes_below(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return std::filesystem::file_size(path, ec);
  std::uint64_t total = 0;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// The tar of `items` under `top`, compressed as one zstd stream into `emit`.
std::expected<std::vector<TreeFile>, std::string> write_tree_tar(
    const std::vector<ArchiveItem>& items, std::string_view top,
    std::function<bool(std::span<std::uint8_t>, std::string&)> emit) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx || ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel))) {
    return std::unexpected("zstd compress: cannot set up the compressor");
  }
  // On the heap: the sink's chunk is large for a thread's stack.
  auto sink = std::make_unique<ZstdSink>();
  sink->cctx = cctx.get();
  sink->emit = std::move(emit);

  std::vector<TreeFile> files;
  // Declared after the compressor, the sink and the file list so that it is destroyed first:
  // freeing an archive that is still open may close it and push its last blocks through
  // sink_write, which needs the other two alive.
  std::unique_ptr<struct archive, ArchiveFree> writer(archive_write_new());
  // No libarchive filter, as ZstdSink does the compressing, and a last block of 1 byte
  // granularity, so the end is not padded out to a full output block.
  if (!writer || archive_write_set_format_gnutar(writer.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(writer.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open(writer.get(), sink.get(), nullptr, &sink_write, nullptr) != ARCHIVE_OK) {
    return std::unexpected("tar append: cannot set up the archive writer");
  }
  TreeWriter walker(writer.get(), top, files);
  for (const auto& item : items) {
    auto written = walker.parents_of(item.name);
    if (written) {
      written =
          item.folder ? walker.add_folder(item.source, item.name, item.live) : walker.add_file(item.source, item.name);
      // A file given by its own place (the settings) is named: its name
      // is the program's, not a patient's.
      if (!written && !item.folder) written = std::unexpected(item.name + ": " + written.error());
    }
    if (!written) return std::unexpected(sink->error.empty() ? std::move(written.error()) : sink->error);
  }
  // Closing writes the tar's end marker through the sink, so it must come before the zstd frame is
  // ended; frees left to the destructor would come too late.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    if (!sink->error.empty()) return std::unexpected(sink->error);
    const char* text = archive_error_string(writer.get());
    return std::unexpected(std::string("tar append: ") + (text != nullptr ? text : "archive writer failure"));
  }
  if (!sink->feed(nullptr, 0, ZSTD_e_end)) return std::unexpected(sink->error);
  return files;
}

// Writes all of `bytes` at the file's position.
bool write_all(int fd, std::span<const std::uint8_t> bytes, std::string& error) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "write bkz: " + system_text(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// `leading_room` zero bytes are left in front of the compressed tar. With kBkzHeaderSize there,
// the result can go straight to bkz_seal_in_place without being copied.
std::expected<CompressedTree, std::string> compress_tree_tar(const std::vector<ArchiveItem>& items,
                                                             std::string_view top, std::size_t leading_room) {
  CompressedTree tree;
  std::uint64_t total = 0;
  for (const auto& item : items) total += bytes_below(item.source);
  // Room for the worst case up front (the database is encrypted and hardly
  // compresses; the tar headers add a little), so the buffer never moves
  // while it grows. Pages not written to are never touched.
  tree.bytes.reserve(leading_room + ZSTD_compressBound(total + total / 64) + (std::size_t{1} << 20));
  tree.bytes.resize(leading_room);
  auto files = write_tree_tar(items, top, [&tree](std::span<std::uint8_t> chunk, std::string&) {
    tree.bytes.insert(tree.bytes.end(), chunk.begin(), chunk.end());
    return true;
  });
  if (!files) return std::unexpected(std::move(files.error()));
  tree.files = std::move(*files);
  return tree;
}

// Streams the archive to `fd` without holding it in memory. The descriptor must be seekable, as
// the length is filled in afterwards, and must not be in append mode, where Linux would put that
// late write at the end. On an error or a cancellation, what was already written stays in the file
// for the caller to deal with.
std::expected<SealedArchive, std::string> seal_tree_tar_into(int fd, const std::vector<ArchiveItem>& items,
                                                             std::string_view top, const util::Key32& key,
                                                             const BkzHeader& header, const std::atomic<bool>* cancel) {
  // The archive starts at the current position, which need not be 0; the late write of the length
  // is relative to it.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return std::unexpected("write bkz: " + system_text(errno));
  const auto nonce = util::random_array<util::kGcmNonceSize>();
  std::array<std::uint8_t, kBkzHeaderSize> head{};
  // The plaintext's length is known at the end: written then, in place.
  write_header(head.data(), header, nonce, 0);
  std::string error;
  if (!write_all(fd, head, error)) return std::unexpected(std::move(error));
  auto sealer = util::GcmStreamSealer::start(key, nonce, kArchiveLabel);
  if (!sealer) return std::unexpected("aes-gcm encrypt: " + sealer.error());

  std::uint64_t plain = 0;
  auto files = write_tree_tar(items, top, [&](std::span<std::uint8_t> chunk, std::string& failure) {
    // Checked once per compressed chunk, so a cancellation takes effect when the compressor next
    // has output. The text travels through the sink's error and comes back as this function's
    // error.
    if (cancel != nullptr && cancel->load()) {
      failure = std::string(kSealCancelled);
      return false;
    }
    if (auto sealed = sealer->update(chunk); !sealed) {
      failure = "aes-gcm encrypt: " + sealed.error();
      return false;
    }
    // Counts the compressed bytes, which are the plaintext as far as the encryption is concerned.
    // GCM keeps the length, so the same count is what reaches the file.
    plain += chunk.size();
    return write_all(fd, chunk, failure);
  });
  if (!files) return std::unexpected(std::move(files.error()));
  auto tag = sealer->finish();
  if (!tag) return std::unexpected("aes-gcm encrypt: " + tag.error());
  if (!write_all(fd, *tag, error)) return std::unexpected(std::move(error));
  std::array<std::uint8_t, 8> length{};
  store_le64(length.data(), plain);
  // pwrite leaves the descriptor's position alone, so it still stands just behind the tag
  // afterwards.
  if (::pwrite(fd, length.data(), length.size(), start + static_cast<off_t>(kPlainLengthOffset)) !=
      static_cast<ssize_t>(length.size())) {
    return std::unexpected("write bkz: " + system_text(errno));
  }
  return SealedArchive{std::move(*files), kBkzHeaderSize + plain + util::kGcmTagSize};
}

// One unnamed folder item, so its contents come directly under `top`. It is not marked live: a
// link or other special item in it is an error instead of being skipped.
std::expected<CompressedTree, std::string> compress_staging_tar(const std::filesystem::path& folder,
                                                                std::string_view top, std::size_t leading_room) {
  return compress_tree_tar({ArchiveItem{"", folder, true, false}}, top, leading_room);
}

// ---------------------------------------------------------------- reading

struct TarStream::State {
  // A view that is not owned: the caller's bytes, or the latest piece from `pull`. The bytes must
  // stay valid while the stream reads them.
  std::span<const std::uint8_t> input;
  // Where further input comes from, when the archive is read piece by piece.
  BkzPlaintextReader pull;
  bool pulled_all = false;
  std::size_t position = 0;
  std::uint64_t max_bytes = UINT64_MAX;
  std::uint64_t produced = 0;
  ZSTD_DCtx* dctx = nullptr;  // null: the input is the tar itself
  // True when the decoder last stopped exactly at the end of a frame. Input may end only there.
  bool frame_complete = false;
  std::vector<std::uint8_t> out;

  ~State() {
    if (dctx != nullptr) ZSTD_freeDCtx(dctx);
  }
};

TarStream::TarStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarStream::~TarStream() = default;
TarStream::TarStream(TarStream&&) noexcept = default;

TarStream TarStream::raw(std::span<const std::uint8_t> tar, std::uint64_t max_bytes) {
  auto state = std::make_unique<State>();
  state->input = tar;
  state->max_bytes = max_bytes;
  return TarStream(std::move(state));
}

TarStream TarStream::zstd(std::span<const std::uint8_t> compressed, std::uint64_t max_bytes) {
  auto state = std::make_unique<State>();
  state->input = compressed;
  state->max_bytes = max_bytes;
  state->dctx = ZSTD_createDCtx();
  state->out.resize(ZSTD_DStreamOutSize() * 2);
  return TarStream(std::move(state));
}

// Starts with no input, so the first next() finds position and size both 0 and pulls at once.
TarStream TarStream::zstd_pulled(BkzPlaintextReader pull, std::uint64_t max_bytes) {
  TarStream stream = zstd({}, max_bytes);
  stream.state_->pull = std::move(pull);
  return stream;
}

// An empty span means the end. Other pieces are views, into the input for a raw tar and into `out`
// for a compressed one, where the next call overwrites them.
std::expected<std::span<const std::uint8_t>, std::string> TarStream::next() {
  State& s = *state_;
  if (s.dctx == nullptr) {
    const std::size_t n = std::min(kReadChunk, s.input.size() - s.position);
    if (n == 0) return std::span<const std::uint8_t>{};
    // Exactly `max_bytes` is still allowed; the piece that would pass the limit is not handed out
    // at all.
    if (s.produced + n > s.max_bytes) return std::unexpected(std::string(kArchiveTooLarge));
    auto piece = s.input.subspan(s.position, n);
    s.position += n;
    s.produced += n;
    return piece;
  }
  bool first = s.produced == 0 && s.position == 0;
  for (;;) {
    // Pulled only when the previous piece is used up, since a pull may overwrite the memory that
    // piece lies in. An empty piece marks the end of the source.
    if (s.position == s.input.size() && s.pull && !s.pulled_all) {
      auto piece = s.pull();
      if (!piece) return std::unexpected(std::move(piece.error()));
      s.pulled_all = piece->empty();
      s.input = *piece;
      s.position = 0;
    }
    if (first && s.input.empty()) return std::unexpected("zstd decompress: no frame in the archive");
    first = false;
    // With a pulled source, having used the current piece is not enough: the source must also have
    // returned its empty piece. So the end is not reported before bkz_plaintext_reader has come to
    // its tag check.
    const bool all_input = s.position == s.input.size() && (!s.pull || s.pulled_all);
    if (all_input && s.frame_complete) return std::span<const std::uint8_t>{};
    ZSTD_inBuffer in{s.input.data(), s.input.size(), s.position};
    ZSTD_outBuffer out{s.out.data(), s.out.size(), 0};
    const std::size_t left = ZSTD_decompressStream(s.dctx, &out, &in);
    const bool progressed = in.pos != s.position || out.pos != 0;
    s.position = in.pos;
    if (ZSTD_isError(left)) return std::unexpected(std::string("zstd decompress: ") + ZSTD_getErrorName(left));
    // Zero means a frame ended here. If input is left, the next round starts on a further frame,
    // so several frames in a row decode as one stream.
    s.frame_complete = left == 0;
    if (out.pos == 0) {
      // All input taken and nothing more comes out: a frame cut short.
      const bool none_left = s.position == s.input.size() && (!s.pull || s.pulled_all);
      // An error only if this round neither took input nor gave output. After the last input is
      // taken the loop runs again with none, to drain what the decoder still holds.
      if (!progressed && none_left && !s.frame_complete) {
        return std::unexpected("zstd decompress: the archive ends inside a frame");
      }
      continue;
    }
    if (s.produced + out.pos > s.max_bytes) return std::unexpected(std::string(kArchiveTooLarge));
    s.produced += out.pos;
    return std::span<const std::uint8_t>(s.out.data(), out.pos);
  }
}

std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  // Room for the worst case, so one call is enough even for data that does not compress; the
  // excess is cut off afterwards.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(std::string("zstd compress: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Collects the whole result in memory, with `max_bytes` as the cap. It grows with what is really
// decoded, so a small input that expands enormously is stopped at the limit.
std::expected<std::vector<std::uint8_t>, std::string> decompress_archive(std::span<const std::uint8_t> compressed,
                                                                         std::uint64_t max_bytes) {
  TarStream stream = TarStream::zstd(compressed, max_bytes);
  std::vector<std::uint8_t> out;
  for (;;) {
    auto piece = stream.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) return out;
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

}  // namespace tolvarin::backup
