/*
 * Reads and writes the remembered window geometry as one JSON object keyed by window label.
 * Loading goes from a size-limited read through parsing to read_state, which checks one entry:
 * trouble with the file as a whole gives an empty map, a bad entry costs only that window. Saving
 * builds the same shape from the map and hands it to an atomic write, whose failure goes back to
 * the caller.
 */
#include "platform/window_state.h"

#include <array>

#include "util/json.h"
#include "util/log.h"
#include "util/regular_file.h"
#include "util/write_atomic.h"

namespace tolvarin::platform {
namespace {

constexpr std::string_view kWindowStateTarget = "tolvarin_desktop::window_state";
// Larger than any screen: a size beyond it is a damaged file, not a window.
constexpr int kMaxExtent = 100000;
// A few numbers for each of the program's windows.
constexpr std::uint64_t kMaxWindowStateBytes = std::uint64_t{1} << 20;

// The same names stand in read_state and save_window_states; a new member has to be added in all
// three places.
constexpr std::array<std::string_view, 8> kMembers = {"width",     "height",  "x",         "y",
                                                      "maximized", "visible", "decorated", "fullscreen"};

// Width and height are required. The flags are read into optionals so that an absent one takes its
// default: an entry with only width 800 and height 600 comes out visible and decorated, neither
// maximised nor full screen, and without a position.
std::expected<WindowState, std::string> read_state(const json::Json& j) {
  json::RecordReader r(j, "WindowState", kMembers);
  WindowState s;
  std::optional<bool> maximized, visible, decorated, fullscreen;
  r.required("width", s.width);
  r.required("height", s.height);
  r.optional("x", s.x);
  r.optional("y", s.y);
  r.optional("maximized", maximized);
  r.optional("visible", visible);
  r.optional("decorated", decorated);
  r.optional("fullscreen", fullscreen);
  auto read = r.finish(std::move(s));
  if (!read) return read;
  // Sizes from 1 to 100000 pass, 0 and 100001 do not. The position is left unchecked.
  if (read->width <= 0 || read->height <= 0 || read->width > kMaxExtent || read->height > kMaxExtent) {
    return std::unexpected(std::string("window size out of range"));
  }
  read->maximized = maximized.value_or(false);
  read->visible = visible.value_or(true);
  read->decorated = decorated.value_or(true);
  read->fullscreen = fullscreen.value_or(false);
  return read;
}

}  // namespace

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates states;
  auto text = util::read_regular_file(file, kMaxWindowStateBytes);
  if (!text) {
    // Having no file yet is no fault, so it gives no warning.
    if (!text.error().missing()) {
      log::warn(kWindowStateTarget, "window state file ignored", {{"error", log::display(text.error().text)}});
    }
    return states;
  }
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) {
    log::warn(kWindowStateTarget, "window state file ignored",
              {{"error", log::display(log::outside(parsed ? "not an object" : parsed.error()))}});
    return states;
  }
  json::Json windows = std::move(*parsed);
  json::strip_duplicate_marks(windows);
  for (const auto& [label, value] : windows.items()) {
    auto state = read_state(value);
    if (!state) {
      log::warn(kWindowStateTarget, "window state entry ignored",
                {{"window", log::outside(label)}, {"error", log::display(log::outside(state.error()))}});
      continue;
    }
    states.emplace(label, *state);
  }
  return states;
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  json::Json out = json::Json::object();
  for (const auto& [label, s] : states) {
    json::Json w = json::Json::object();
    w["width"] = s.width;
    w["height"] = s.height;
    // An absent position is written as null, so that an entry has the full set of members either
    // way.
    w["x"] = s.x ? json::Json(*s.x) : json::Json(nullptr);
    w["y"] = s.y ? json::Json(*s.y) : json::Json(nullptr);
    w["maximized"] = s.maximized;
    w["visible"] = s.visible;
    w["decorated"] = s.decorated;
    w["fullscreen"] = s.fullscreen;
    out[label] = std::move(w);
  }
  auto written = util::write_atomic(file, json::indented(out));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace tolvarin::platform
