#include "platform/file_dialogs.h"

#include <array>

namespace tolvarin::platform {
namespace {

constexpr std::array<std::string_view, 2> kFilterMembers = {"name", "extensions"};
constexpr std::array<std::string_view, 5> kOptionMembers = {"title", "defaultPath", "directory", "multiple", "filters"};

}  // namespace

std::expected<DialogFilter, std::string> DialogFilter::from_json(const json::Json& j) {
  json::RecordReader r(j, "DialogFilter", kFilterMembers);
  DialogFilter f;
  r.required("name", f.name);
  r.required("extensions", f.extensions);
  return r.finish(std::move(f));
}

std::expected<OpenDialogOptions, std::string> OpenDialogOptions::from_json(const json::Json& j) {
  json::RecordReader r(j, "OpenDialogOptions", kOptionMembers);
  OpenDialogOptions o;
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::vector<DialogFilter>> filters;
  r.optional("title", o.title);
  r.optional("defaultPath", o.default_path);
  r.optional("directory", directory);
  r.optional("multiple", multiple);
  r.optional("filters", filters);
  o.directory = directory.value_or(false);
  o.multiple = multiple.value_or(false);
  o.filters = std::move(filters).value_or(std::vector<DialogFilter>{});
  return r.finish(std::move(o));
}

}  // namespace tolvarin::platform
