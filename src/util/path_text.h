#pragma once
// A path handed in as JSON text (a command's argument). The system reads a
// path only up to its first NUL character, so a text holding one would name
// another file than the one written ("<backup>\0.x" is "<backup>"): such a
// text is refused when it is read, before anything acts on it.
//
// Written as a plain text in the interface's contract; a command takes it as
// a parameter in place of std::string.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace tolvarin::json {

class PathText {
 public:
  PathText() = default;

  // "invalid type: …, expected a string" for anything but a text, and
  // kPathWithNul for a text holding a NUL character.
  [[nodiscard]] static std::expected<PathText, std::string> from_json(const Json& j) {
    auto text = decode<std::string>(j);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->find('\0') != std::string::npos) return std::unexpected(std::string(kPathWithNul));
    return PathText(std::move(*text));
  }

  static constexpr std::string_view kPathWithNul = "invalid value: a text holding a NUL character, expected a path";

  const std::string& str() const& { return text_; }
  std::string str() && { return std::move(text_); }
  std::filesystem::path path() const { return std::filesystem::path(text_); }
  operator const std::string&() const& { return text_; }
  operator std::string_view() const { return text_; }

 private:
  explicit PathText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tolvarin::json
