#pragma once
// File dialogs that record what they were asked and give the answer a test
// set, instead of opening a window.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_dialogs.h"

namespace tolvarin::test {

class RecordingDialogs final : public platform::FileDialogs {
 public:
  std::expected<std::vector<std::string>, std::string> open(const platform::OpenDialogOptions& options) override {
    std::lock_guard lock(mutex);
    asked.push_back(options);
    return answer;
  }
  std::mutex mutex;
  std::vector<platform::OpenDialogOptions> asked;
  std::expected<std::vector<std::string>, std::string> answer = std::vector<std::string>{};
};

}  // namespace tolvarin::test
