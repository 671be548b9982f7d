/*
 * Computes SHA-256 digests through OpenSSL: in one call for bytes in memory, piece by piece
 * through the Sha256 class, and for a whole file by feeding that class block after block. A
 * failure inside the library aborts the program, whereas a file that cannot be opened or read
 * yields an error code.
 */
#include "util/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/hex.h"
#include "util/unique_fd.h"

namespace tolvarin::util {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  // Hashing memory cannot fail short of a broken library; there is no weaker
  // answer to give instead.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) {
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace tolvarin::util

namespace tolvarin::util {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty piece leaves the digest unchanged and may come with a null pointer, so it is not
  // passed on.
  if (!bytes.empty() && EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Sha256::hex() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  // Finishing a digest uses up the context, so it is started again at once: the object can hash a
  // new input, and a second hex() straight after gives the digest of empty input.
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &n) != 1 || n != out.size() ||
      EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return to_hex(out);
}

std::expected<FileDigest, std::error_code> sha256_of_file(const std::filesystem::path& path) {
  // Reads errno when called, so it must directly follow the failed system call.
  const auto failure = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
  Sha256 digest;
  FileDigest out;
  // Blocks of 1 MiB keep memory use constant whatever the file's size; a file of 2.5 MiB takes at
  // least three reads.
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    if (n == 0) break;
    digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    // Counts the bytes hashed instead of using the size from fstat, so size and digest agree even
    // if the file changes length meanwhile.
    out.size += static_cast<std::uint64_t>(n);
  }
  out.hex = digest.hex();
  return out;
}

}  // namespace tolvarin::util
