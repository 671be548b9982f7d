/*
 * Derives stable portal UUIDs from numeric record ids and brings timestamp texts into a UTC-marked
 * form. The same id and namespace give the same UUID each time, so no mapping has to be stored.
 */
#include "util/portal_ids.h"

#include <algorithm>
#include <array>
#include <openssl/evp.h>

#include "util/hex.h"

namespace tolvarin::util {
namespace {

// Namespaces fixed once: the portal already knows records by these UUIDs.
constexpr std::array<std::uint8_t, 16> kSessionNamespace = {0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x78, 0x90, 0xab,
                                                            0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90, 0xa1};
// Differs from the session namespace so that session 7 and patient 7 get different UUIDs.
constexpr std::array<std::uint8_t, 16> kPatientNamespace = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x78, 0x90,
                                                            0xab, 0xcd, 0xef, 0x12, 0x34, 0x56, 0x78, 0x90};

std::string uuid_v5(const std::array<std::uint8_t, 16>& ns, std::int64_t id) {
  const std::string name = std::to_string(id);
  std::string input(reinterpret_cast<const char*>(ns.data()), ns.size());
  // The id is hashed as decimal text, not as raw integer bytes, so the result does not depend on
  // byte order.
  input += name;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr);
  std::array<std::uint8_t, 16> b{};
  std::copy_n(digest.begin(), 16, b.begin());
  // Keeps the low bits of the hash and overwrites the version (5) and variant bits: 0xab in byte 6
  // becomes 0x5b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

}  // namespace

std::string normalize_timestamp_utc(std::string_view text) {
  if (text.find('+') != std::string_view::npos || (!text.empty() && text.back() == 'Z')) {
    return std::string(text);
  }
  // Only the first lower-case "h" is considered, and only as HHhMM at the end.
  if (auto h = text.find('h'); h != std::string_view::npos && h >= 11 && text.size() == h + 3) {
    std::string out(text.substr(0, h));
    out += ':';
    out += text.substr(h + 1, 2);
    out += ":00Z";
    return out;
  }
  std::string out(text);
  if (auto blank = out.find(' '); blank != std::string::npos) out[blank] = 'T';
  out += 'Z';
  return out;
}

std::string portal_session_uuid(std::int64_t session_id) { return uuid_v5(kSessionNamespace, session_id); }

std::string portal_patient_uuid(std::int64_t patient_id) { return uuid_v5(kPatientNamespace, patient_id); }

}  // namespace tolvarin::util
