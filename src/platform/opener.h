#pragma once
// Handing an address to the system: web pages open in the default browser,
// "mailto:" addresses in the mail program, "file://" folders in the file
// manager. Behind an interface so that tests record what would have opened
// instead of starting programs.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Asks the system to open `uri` with its default handler; does not wait
  // for the program it starts. The error is the system's text.
  [[nodiscard]] virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
};

// The desktop's default handlers (GIO's g_app_info_launch_default_for_uri).
std::shared_ptr<Opener> system_opener();

// "file://" followed by the absolute path, each byte outside the unreserved
// set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Records every address; fails with a set text when told to.
class RecordingOpener final : public Opener {
 public:
  [[nodiscard]] std::expected<void, std::string> open_uri(std::string_view uri) override;
  std::vector<std::string> opened() const;
  // Every later call fails with `error` (nullopt: succeeds again). Failed
  // calls are recorded too.
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

}  // namespace tolvarin::platform
