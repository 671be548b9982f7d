#pragma once
// A folder with a new random name in the system temporary folder, owner-only,
// removed with its contents when the operation that made it ends, whatever
// its outcome (a failed removal is ignored).
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolvarin::backup {

class TempFolder {
 public:
  // "<prefix>-<32 random hexadecimal digits>" in the system temporary folder.
  [[nodiscard]] static std::expected<TempFolder, std::error_code> create(std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }

  // Hands the removal to a detached thread (or does it here when no thread
  // can be started). The folder's name is unique, so nothing else can be
  // using it; one left behind by a process that ends first stays owner-only.
  void remove_in_background() &&;

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tolvarin::backup
