/*
 * Holds the fixed lists behind two decisions: which facility commands the page may call, and which
 * addresses the link opener may pass on. The remaining functions build the matching refusal texts.
 */
#include "commands/permissions.h"

#include <algorithm>
#include <array>

namespace tolvarin::app {
namespace {

// The size is written out: a tenth entry needs a 10 here, while removing one without lowering it
// leaves an empty name in the list.
constexpr std::array<std::string_view, 9> kGranted = {
    "plugin:app|version",
    "plugin:dialog|open",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:opener|open_url",
    "plugin:path|join",
    "plugin:path|resolve_directory",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
};

// Each pattern is a prefix followed by "*" (anything).
constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:", "tel:", "http://", "https://"};

}  // namespace

bool is_facility_command(std::string_view name) { return name.starts_with(kFacilityPrefix); }

std::span<const std::string_view> granted_facility_commands() { return kGranted; }

bool facility_command_allowed(std::string_view name) {
  // The whole name must match, case included; there are no wildcards.
  return std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
}

std::string not_allowed_text(std::string_view name) {
  std::string t = "Command ";
  t += name;
  t += " not allowed by ACL";
  return t;
}

std::string not_found_text(std::string_view name) {
  std::string t = "Command ";
  t += name;
  t += " not found";
  return t;
}

std::string opener_refusal_text(std::string_view url) {
  std::string t = "Not allowed to open url ";
  t += url;
  return t;
}

bool opener_url_allowed(std::string_view url) {
  return std::any_of(kOpenerScope.begin(), kOpenerScope.end(),
                     [&](std::string_view prefix) { return url.starts_with(prefix); });
}

}  // namespace tolvarin::app
