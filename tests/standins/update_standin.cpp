/*
 * Serves the files of one folder over GET under a fixed prefix, as a StandinServer whose default
 * reply reads the named file anew for each request, so a file replaced between two requests is
 * served in its new state.
 */
#include "standins/update_standin.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tolvarin::standins {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = "/tolvarin-downloads/";

// Empty and unopenable differ: an empty file gives an empty string and so a 200, while one that
// cannot be opened gives nullopt and ends in the 404.
std::optional<std::string> read_package(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::unique_ptr<StandinServer> make_update_server(fs::path folder) {
  return std::make_unique<StandinServer>("update", [folder = std::move(folder)](const RecordedRequest& r) {
    if (r.method == "GET" && r.path.starts_with(kPrefix)) {
      const std::string name = r.path.substr(kPrefix.size());
      // One file of the folder, never a path out of it.
      if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
        if (auto bytes = read_package(folder / name)) {
          const bool manifest = name.ends_with(".json");
          return Reply{.status = 200,
                       .body = std::move(*bytes),
                       .content_type = manifest ? "application/json" : "application/octet-stream"};
        }
      }
    }
    return Reply{.status = 404, .body = R"({"error":"not found"})"};
  });
}

}  // namespace tolvarin::standins
