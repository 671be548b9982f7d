#pragma once
// Buffers for key material that wipe themselves when destroyed, so a copy
// handed to a command or a worker leaves nothing behind in freed memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolvarin::util {

void secure_wipe(void* data, std::size_t size);

template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  void wipe() { secure_wipe(bytes_.data(), N); }
  bool operator==(const SecretArray& o) const = default;

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Key32 = SecretArray<32>;

// A growable secret (passwords, decrypted seeds, plaintext key files).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> from) : bytes_(from.begin(), from.end()) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  void wipe() {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Wipes a std::string's buffer (passwords that arrived as JSON text).
void secure_wipe(std::string& s);

// Wipes the calling thread's stack below the caller's frame: what earlier,
// deeper calls left there (short texts kept inside their std::string, the
// buffers of a JSON parse or dump) would otherwise stay readable while the
// thread waits for its next work, or after it ended. Threads that run
// commands, database work or requests call it after each of them, before the
// result is handed on; it wipes kStackScrubBytes, more than any of them goes
// deep.
inline constexpr std::size_t kStackScrubBytes = 64 * 1024;
void scrub_stack();

// Wipes what lies beyond a std::string's text in its buffer (bytes left there
// by a longer earlier text, or by an erase), keeping the text.
void wipe_spare_capacity(std::string& s);

}  // namespace tolvarin::util
