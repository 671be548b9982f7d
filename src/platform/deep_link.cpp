#include "platform/deep_link.h"

namespace tolvarin::platform {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_scheme(std::string_view arg, std::string_view scheme) {
  // The scheme, its colon and something after it.
  if (arg.size() <= scheme.size() + 1 || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (lower(arg[i]) != lower(scheme[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> deep_links_in(std::span<const std::string> args, std::string_view scheme) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (has_scheme(arg, scheme)) links.push_back(arg);
  }
  return links;
}

}  // namespace tolvarin::platform
