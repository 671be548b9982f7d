#pragma once
// The way from the program to the maker's support: the support page in the
// browser (with version, platform, language and device in its address) and a
// prepared support e-mail naming a fresh diagnostics bundle.
#include <expected>
#include <string>
#include <string_view>

#include "platform/opener.h"
#include "runtime/diagnostics.h"
#include "runtime/identity.h"
#include "util/command_error.h"

namespace tolvarin::app {

// Fixed settings of the build.
inline constexpr std::string_view kSupportSiteUrl = kWebsiteUrl;
inline constexpr std::string_view kSupportEmailAddress = "support@tolvarin.app";
inline constexpr std::string_view kSupportVersion = TOLVARIN_VERSION;

// application/x-www-form-urlencoded (letters, digits and "*-._" kept, other
// bytes as %XX in upper case), with the space written %20 rather than "+".
std::string support_query_encode(std::string_view value);

// "<site without trailing slashes>/support?version=…&os=…&locale=…&device=…"
std::string support_page_url(std::string_view site, std::string_view version, std::string_view platform,
                             std::string_view locale, std::string_view device_id);

// "mailto:<address>?subject=…&body=…" naming the bundle's folder and file.
std::string support_email_url(std::string_view address, std::string_view version, const DiagnosticsBundle& bundle);

// Opens the support page; fails with Internal (operation open_support_page)
// when the browser cannot be asked to open it.
[[nodiscard]] CommandResult<void> open_support_page(platform::Opener& opener, std::string_view locale,
                                                    std::string_view device_id);

// Writes a diagnostics bundle, then opens a new support e-mail and the
// bundle's folder (failures to open are ignored). Fails only when the
// bundle cannot be written, with its text.
[[nodiscard]] std::expected<DiagnosticsBundle, std::string> open_support_email(platform::Opener& opener,
                                                                               const DiagnosticsSources& sources);

}  // namespace tolvarin::app
