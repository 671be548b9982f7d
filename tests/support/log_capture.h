#pragma once
// Records log events for assertions; installed for the life of the object.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace tolvarin::test {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, plain value
  std::string field(const std::string& name) const;
  bool has_field(const std::string& name) const;
};

class LogCapture {
 public:
  explicit LogCapture(std::string filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> with_message(const std::string& message) const;
  bool contains(const std::string& message) const { return !with_message(message).empty(); }
  // Every rendered line, to check that a secret never appears anywhere.
  std::string all_text() const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tolvarin::test
