#pragma once
// Runs the sidecar programs the application ships as child processes, keeps
// the running ones by name, asks them and waits for the answer carrying the
// request's id, and stops them. One manager per run; it does not depend on
// the database, so its sidecars live across lock and unlock.
//
// Only names of the allow-list can be started, each a program in the folder
// of the application's executable: the page never chooses a path.
//
// The manager's own lock is held only to look a name up, add or remove it:
// a request waits for its answer without it, so a stop reaches a sidecar that
// is busy with a request, and the waiting request ends at once.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/sidecar/protocol.h"

namespace tolvarin::platform {
class Child;
}

namespace tolvarin::sidecar {

enum class SidecarStatus : std::uint8_t { Running, Stopped };
inline constexpr std::array<std::string_view, 2> kSidecarStatusNames{"Running", "Stopped"};
inline std::span<const std::string_view> choice_names(SidecarStatus) { return kSidecarStatusNames; }

// The sidecars the application ships.
inline constexpr std::array<std::string_view, 1> kShippedSidecars{"binaries/whisper"};

struct ManagerLimits {
  // An output line longer than this (payloads may be whole transcripts) stops
  // the sidecar rather than grow without bound.
  std::size_t max_line_bytes = 64 * 1024 * 1024;
  // The longest a request may wait for its answer, whatever the caller asks.
  std::chrono::milliseconds max_timeout = std::chrono::minutes(10);
};

class SidecarManager {
 public:
  // `program_dir`: the folder the shipped names are resolved in.
  explicit SidecarManager(std::filesystem::path program_dir,
                          std::vector<std::string> allowed = {kShippedSidecars.begin(), kShippedSidecars.end()},
                          ManagerLimits limits = {});
  ~SidecarManager();  // kills every running sidecar
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  [[nodiscard]] std::expected<void, SidecarError> start(std::string_view name);
  [[nodiscard]] std::expected<void, SidecarError> stop(std::string_view name);
  [[nodiscard]] SidecarStatus status(std::string_view name) const;
  [[nodiscard]] std::expected<SidecarResponse, SidecarError> request(std::string_view name,
                                                                     const SidecarRequest& request,
                                                                     std::chrono::milliseconds timeout);
  // One response, as request() gives it.
  [[nodiscard]] std::expected<SidecarResponse, SidecarError> request_streaming(std::string_view name,
                                                                               const SidecarRequest& request,
                                                                               std::chrono::milliseconds timeout);
  // The process id of a running sidecar (for tests), or -1.
  [[nodiscard]] int pid(std::string_view name) const;

  struct Pending;  // the table of waiting requests, shared with the supervisors

 private:
  const std::filesystem::path program_dir_;
  const std::vector<std::string> allowed_;
  const ManagerLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<platform::Child>, std::less<>> sidecars_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace tolvarin::sidecar
