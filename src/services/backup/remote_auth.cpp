/*
 * Prepares the parts of a signed request: sign_request joins nonce, timestamp and payload into one
 * message and has the transport sign it, and url_encode makes text fit for an address.
 */
#include "services/backup/remote_auth.h"

#include <span>

#include "util/base64.h"

namespace tolvarin::backup {

std::expected<SignedRequest, std::string> sign_request(const CryptoTransport& transport,
                                                       const std::array<std::uint8_t, 16>& nonce,
                                                       std::string_view payload, std::uint64_t timestamp) {
  SignedRequest out;
  out.nonce = util::base64_encode(nonce);
  out.timestamp = timestamp;
  // The nonce enters the message as its base64 text, the same text that is returned, so the
  // request must carry it unchanged.
  const std::string message = out.nonce + ":" + std::to_string(timestamp) + ":" + std::string(payload);
  auto signature = transport.sign_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!signature) return std::unexpected("sign: " + signature.error().display());
  out.signature = util::base64_encode(*signature);
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a valid index after the shift. The byte 0x2B ("+")
  // has halves 2 and 11 and becomes "%2B".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace tolvarin::backup
