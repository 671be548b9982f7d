#pragma once
// SHA-256 digests (through OpenSSL).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvarin::util {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

struct FileDigest {
  std::string hex;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// The digest and size of the regular file at `path`, read without following
// a link; anything but a regular file is refused (not_supported).
[[nodiscard]] std::expected<FileDigest, std::error_code> sha256_of_file(const std::filesystem::path& path);

// A digest fed piece by piece (files hashed while they are read).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the object starts over.
  [[nodiscard]] std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvarin::util
