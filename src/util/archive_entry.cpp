/*
 * Decides whether an archive entry may be unpacked and under which relative path. unpackable_kind
 * judges the entry's type; its name goes separately through path_components, which labels each
 * piece, and plain_relative_path, which refuses or rebuilds it from those labels. lies_inside then
 * compares finished paths as text, without looking at the disk. The components are views into the
 * caller's string, so that string must outlive them.
 */
#include "util/archive_entry.h"

#include <archive_entry.h>

#include <cctype>

namespace tolvarin::util {
namespace {

bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0])) != 0;
}

}  // namespace

std::optional<EntryKind> unpackable_kind(archive_entry* entry) {
  // A hard link's entry may carry the regular-file type: the link target
  // decides, and it is refused.
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) return std::nullopt;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return EntryKind::File;
    case AE_IFDIR:
      return EntryKind::Folder;
    default:
      return std::nullopt;
  }
}

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  if (!path.empty() && path.front() == '/') out.push_back({PathPart::Root, "/"});
  std::size_t start = 0;
  // With <= a path ending in "/" gets one more round, whose empty piece is dropped; an empty path
  // yields no components.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(start, end - start);
    if (!c.empty()) {
      PathPart part = PathPart::Normal;
      if (c == ".") {
        part = PathPart::Current;
      } else if (c == "..") {
        part = PathPart::Parent;
      } else if (out.empty() && is_drive_prefix(c)) {
        part = PathPart::Prefix;
      }
      out.push_back({part, c});
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> plain_relative_path(std::span<const PathComponent> parts) {
  std::string rebuilt;
  bool first = true;
  for (const PathComponent& c : parts) {
    // Skipping "." leaves first set, so in "./C:/x" the "C:", labelled Normal by path_components,
    // is still refused here.
    if (c.part == PathPart::Current) continue;
    // A drive prefix is one wherever the path being rebuilt starts.
    if (c.part != PathPart::Normal || (first && is_drive_prefix(c.text))) return std::nullopt;
    if (!first) rebuilt += '/';
    rebuilt += c.text;
    first = false;
  }
  if (rebuilt.empty()) return std::nullopt;
  return rebuilt;
}

bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& candidate) {
  const auto base = folder.lexically_normal();
  const auto target = candidate.lexically_normal();
  auto t = target.begin();
  for (const auto& b : base) {
    if (b.empty()) continue;  // the trailing separator of a folder path
    if (t == target.end() || b != *t) return false;
    ++t;
  }
  // Something must remain after the base: the folder itself, with or without a trailing separator,
  // does not count as inside.
  return t != target.end() && !t->empty();
}

}  // namespace tolvarin::util
