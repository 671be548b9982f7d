#pragma once
// The practitioner profile as last fetched from the account service, read
// from its local cache file only (never the network): invoices print it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/shared_records.h"

namespace tolvarin::account {

inline constexpr std::string_view kPractitionerProfileFileName = "practitioner.json";

// No file: no profile (not an error). A file that cannot be read or does not
// parse: the failure text.
[[nodiscard]] std::expected<std::optional<PractitionerProfile>, std::string> load_practitioner_profile(
    const std::filesystem::path& file);

}  // namespace tolvarin::account
