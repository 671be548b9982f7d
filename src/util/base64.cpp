/*
 * Converts between bytes and Base64 text, three bytes to four characters. Both encoders end in
 * base64_append, so grouping and padding are decided in one place, and the URL form is rewritten
 * from its result. base64_decode reads through a reverse table built from the same alphabet and
 * returns an error text instead of partial output.
 */
#include "util/base64.h"

#include <array>

namespace tolvarin::util {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup, with -1 for bytes outside the alphabet. "=" is among them, so padding anywhere
// but the end fails as an invalid symbol.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The write pointer is
  // taken after this because resizing may move the buffer.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[(n >> 18) & 63];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = kAlphabet[(n >> 6) & 63];
    *p++ = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing bytes count as zero: the single byte 0x4D gives indexes 19 and 16, hence "TQ==".
  std::uint32_t n = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
  *p++ = kAlphabet[(n >> 18) & 63];
  *p++ = kAlphabet[(n >> 12) & 63];
  *p++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  *p = '=';
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected("invalid symbol at offset " + std::to_string(i));
    // Old bits simply shift out at the top; at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // What is left over must be the zero bits of a canonical last character.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For example "TR==" ends in R (17), whose low four bits are 0001, so it is refused where
    // "TQ==" passes.
    return std::unexpected("invalid last symbol at offset " + std::to_string(data_chars - 1));
  }
  return out;
}

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace tolvarin::util
