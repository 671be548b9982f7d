/*
 * Collects log events in memory by installing a dispatcher whose only sink is the capture's own.
 * Sink::write keeps both a copy of each event and its formatted line; the reading methods work on
 * copies taken under the sink's mutex, so other threads may go on logging meanwhile.
 */
#include "support/log_capture.h"

namespace tolvarin::test {

std::string CapturedEvent::field(const std::string& name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  // An absent field and an empty one look alike here; has_field() tells them apart.
  return {};
}

bool CapturedEvent::has_field(const std::string& name) const {
  for (const auto& f : fields)
    if (f.first == name) return true;
  return false;
}

struct LogCapture::Sink final : log::Sink {
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;
  std::string text;
  void write(const log::Event& e) override {
    CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) c.fields.emplace_back(f.name, f.value.plain());
    std::lock_guard lock(mutex);
    text += log::format_line(e);
    text += '\n';
    events.push_back(std::move(c));
  }
};

LogCapture::LogCapture(std::string filter) : sink_(std::make_shared<Sink>()) {
  auto d = std::make_shared<log::Dispatcher>();
  // A filter text that does not parse falls back to Filter::info() without failing the test.
  d->filter = log::Filter::parse(filter).value_or(log::Filter::info());
  d->sinks.push_back(sink_);
  log::replace_for_tests(d);
}

LogCapture::~LogCapture() { log::replace_for_tests(nullptr); }

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

std::vector<CapturedEvent> LogCapture::with_message(const std::string& message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events())
    if (e.message == message) out.push_back(e);
  return out;
}

std::string LogCapture::all_text() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->text;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->events.clear();
  sink_->text.clear();
}

}  // namespace tolvarin::test
