#pragma once
// The encrypted archive of a backup (BKZ1, files "<backup id>.bkz"): a 68-byte
// header, then the AES-256-GCM ciphertext and tag of one zstd stream (level 3)
// whose content is a GNU tar archive of the staging folder under one top
// folder. Layout (little-endian integers):
//
//    0  magic "BKZ1"     4 version 1     5 backup_type (0 or 1)   6 padding (2)
//    8  created_at (u64) 16 reserved_a (16)  32 reserved_b (16)
//   48  nonce (12)       60 plaintext length (u64, written, never read)
//   68  ciphertext, then the 16-byte tag
//
// Only the archive label is authenticated besides the ciphertext: the header
// is checked where it is read (magic, version, type). Failures are texts,
// nothing here logs.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace tolvarin::backup {

inline constexpr std::size_t kBkzHeaderSize = 68;
inline constexpr std::size_t kBkzMinimumSize = kBkzHeaderSize + 16;

struct BkzHeader {
  std::uint64_t created_at = 0;
  std::array<std::uint8_t, 16> reserved_a{};
  std::array<std::uint8_t, 16> reserved_b{};
  std::uint8_t backup_type = 0;
};

// A whole BKZ1 file from a plaintext.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> bkz_encrypt(const util::Key32& key,
                                                                                std::span<const std::uint8_t> plaintext,
                                                                                const BkzHeader& header);

// The same without a second buffer: `file` holds kBkzHeaderSize bytes of room
// followed by the plaintext; the header is filled in, the plaintext encrypted
// where it lies and the tag appended.
[[nodiscard]] std::expected<void, std::string> bkz_seal_in_place(const util::Key32& key,
                                                                 std::vector<std::uint8_t>& file,
                                                                 const BkzHeader& header);

// A BKZ1 file lying in a file, maybe within a larger one (a container).
struct BkzRegion {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The checks of bkz_open_in_place (same texts, same order), made on the file
// read in blocks of a fixed size: the archive is never whole in memory.
// "read bkz: " and the cause when it cannot be read.
[[nodiscard]] std::expected<BkzHeader, std::string> bkz_authenticate(const util::Key32& key, const BkzRegion& region);

// Gives the archive's plaintext piece by piece, each valid until the next
// call, decrypted as it is read; an empty piece at the end, once the tag has
// authenticated every piece given (bkz_authenticate's texts otherwise).
// Nothing it gives may be kept unless the end came without an error.
using BkzPlaintextReader = std::function<std::expected<std::span<const std::uint8_t>, std::string>()>;
[[nodiscard]] BkzPlaintextReader bkz_plaintext_reader(const util::Key32& key, const BkzRegion& region);

struct BkzPlain {
  BkzHeader header;
  std::vector<std::uint8_t> plaintext;
};

// Checks, in order: at least 84 bytes ("bkz too short: N bytes"), the magic
// ("invalid BKZ magic"), version 1 ("unsupported BKZ version: V"), a type of
// 0 or 1 ("unknown backup type: T"), then authenticates and decrypts ("bkz
// decryption failed (wrong key or corrupted)").
[[nodiscard]] std::expected<BkzPlain, std::string> bkz_decrypt(const util::Key32& key,
                                                               std::span<const std::uint8_t> file);

// The same checks, decrypting where the bytes lie: on success the plaintext
// is file[kBkzHeaderSize, size - 16).
[[nodiscard]] std::expected<BkzHeader, std::string> bkz_open_in_place(const util::Key32& key,
                                                                      std::span<std::uint8_t> file);

// One regular file of an archived tree: its path below the top folder with
// "/" separators, its SHA-256 (64 lower-case hexadecimal digits) and length.
struct TreeFile {
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
};

struct CompressedTree {
  // `leading_room` zero bytes, then the zstd stream.
  std::vector<std::uint8_t> bytes;
  // Every regular file, in the order the tree was walked.
  std::vector<TreeFile> files;
};

// The tar archive of `folder` under `top` (the top folder's entry first, each
// folder's entry before its contents, siblings by name), compressed as one
// zstd stream at level 3. The tar is never whole in memory: it is compressed
// as it is written, and each file is hashed as it is read. Failures:
// "read_dir: ", "dir entry: ", "read: " (the tree) and "tar append: " (the
// archive writer), "zstd compress: " followed by the cause. Links and other
// special items of the folder are refused ("tar append: ...").
[[nodiscard]] std::expected<CompressedTree, std::string> compress_staging_tar(const std::filesystem::path& folder,
                                                                              std::string_view top,
                                                                              std::size_t leading_room = 0);

// One part of an archive: a file, or a folder with its whole tree, put under
// `name` below the top folder ("db/quenterra.db3", "files/invoices").
struct ArchiveItem {
  std::string name;
  std::filesystem::path source;
  bool folder = false;
  // A live folder (the practitioner's invoices): links and special items in
  // it are passed over with a log line instead of failing the archive.
  bool live = false;
};

// The same archive from several sources, straight from where they lie (a
// folder item that is itself a link to a folder is followed). The folders
// holding each item get their entries first.
[[nodiscard]] std::expected<CompressedTree, std::string> compress_tree_tar(const std::vector<ArchiveItem>& items,
                                                                           std::string_view top,
                                                                           std::size_t leading_room = 0);

struct SealedArchive {
  std::vector<TreeFile> files;
  std::uint64_t size = 0;  // of the BKZ1 file written
};

// The same archive sealed as a BKZ1 file as it is made, into the open file
// `fd` from its position on: the tar is compressed, encrypted and written in
// blocks of a fixed size, so the memory taken does not grow with the
// practice. The header's plaintext length is written in place last. The
// texts of compress_tree_tar, "aes-gcm encrypt: " and "write bkz: " with the
// cause; kSealCancelled once `cancel` (when given) is set, looked at before
// each block.
inline constexpr std::string_view kSealCancelled = "sealing cancelled";
[[nodiscard]] std::expected<SealedArchive, std::string> seal_tree_tar_into(int fd,
                                                                           const std::vector<ArchiveItem>& items,
                                                                           std::string_view top, const util::Key32& key,
                                                                           const BkzHeader& header,
                                                                           const std::atomic<bool>* cancel = nullptr);

// The text when a stream gives more than it may.
inline constexpr std::string_view kArchiveTooLarge = "archive plus volumineuse que ce que déclare son manifeste";

// A tar stream read piece by piece: the bytes of a tar archive as they are, or
// a zstd archive decompressed on the fly. Never yields more than `max_bytes`
// in all (the text above when the stream holds more). The bytes it reads
// must outlive it.
class TarStream {
 public:
  static TarStream raw(std::span<const std::uint8_t> tar, std::uint64_t max_bytes = UINT64_MAX);
  static TarStream zstd(std::span<const std::uint8_t> compressed, std::uint64_t max_bytes = UINT64_MAX);
  // A zstd archive whose compressed bytes come from `pull`.
  static TarStream zstd_pulled(BkzPlaintextReader pull, std::uint64_t max_bytes = UINT64_MAX);
  ~TarStream();
  TarStream(TarStream&&) noexcept;
  TarStream& operator=(TarStream&&) = delete;
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // The next piece; an empty span at the end. Errors: "zstd decompress: "
  // followed by the cause, or the too-large text.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> next();

  struct State;

 private:
  explicit TarStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `bytes` as one zstd frame at `level` (the archives use 3).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> bytes,
                                                                                  int level = 3);

// The whole decompressed content of a zstd archive (one or more frames), at
// most `max_bytes` of it. "zstd decompress: " followed by the cause.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decompress_archive(
    std::span<const std::uint8_t> compressed, std::uint64_t max_bytes = UINT64_MAX);

}  // namespace tolvarin::backup
