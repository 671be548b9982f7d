#pragma once
// The one check of what an archive entry may become on disk, shared by every
// reader that unpacks an archive it did not make (a backup being restored, an
// update package): only plain files and folders, at plain relative paths that
// stay inside the folder being filled. Links (symbolic or hard), devices,
// FIFOs, sockets and unknown types are never unpacked, wherever they lie.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct archive_entry;

namespace tolvarin::util {

enum class EntryKind { File, Folder };

// File or Folder; nullopt for anything else (a link of either kind included).
[[nodiscard]] std::optional<EntryKind> unpackable_kind(archive_entry* entry);

enum class PathPart { Root, Current, Parent, Prefix, Normal };

struct PathComponent {
  PathPart part;
  std::string_view text;
};

// An entry path's components as a path reader sees them: a leading "/" is the
// root, repeated and trailing separators are dropped, a drive prefix ("C:")
// only counts as one where it is the first component.
[[nodiscard]] std::vector<PathComponent> path_components(std::string_view path);

// The components rebuilt as a relative path with "/" between them, "."
// dropped; nullopt when one of them is "..", a root or a drive prefix (also a
// drive-like first name), or when nothing is left.
[[nodiscard]] std::optional<std::string> plain_relative_path(std::span<const PathComponent> parts);

// Whether `candidate` lies strictly below `folder`, compared component by
// component after lexical normalisation.
[[nodiscard]] bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& candidate);

}  // namespace tolvarin::util
