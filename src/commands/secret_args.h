#pragma once
// Passwords and recovery codes arrive as JSON text; the commands that take
// them check them for blankness and wipe their copy when they are done.
#include <string>
#include <string_view>

#include "util/secret.h"
#include "util/unicode_text.h"

namespace tolvarin::commands {

// Empty once Unicode white space is trimmed from both ends. Only the check
// trims: the text itself is used exactly as typed.
inline bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }

// Wipes a command's copy of a secret argument when the command ends.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& text) : text_(text) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { util::secure_wipe(text_); }

 private:
  std::string& text_;
};

}  // namespace tolvarin::commands
