/*
 * Reads the cached profile with three distinct outcomes: an empty optional when there is no file,
 * an error text when reading, parsing or conversion fails, and otherwise the profile.
 */
#include "services/account/profile_cache.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "util/json.h"

namespace tolvarin::account {

std::expected<std::optional<PractitionerProfile>, std::string> load_practitioner_profile(
    const std::filesystem::path& file) {
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(file, ec)) return std::optional<PractitionerProfile>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + std::string(kPractitionerProfileFileName));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + std::string(kPractitionerProfileFileName));
  // With exceptions turned off, malformed or empty text comes back as a discarded value, which the
  // next line turns into an error text.
  const auto parsed = json::Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("practitioner profile is not JSON");
  auto profile = PractitionerProfile::from_json(parsed);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return std::optional<PractitionerProfile>(std::move(*profile));
}

}  // namespace tolvarin::account
