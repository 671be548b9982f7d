#pragma once
// Structured log events: a level, a target, a message and named fields.
// Any code may log from any thread; where the events go (console, daily file,
// telemetry breadcrumbs) is decided once at start-up by installing a
// Dispatcher. Before that, events are dropped.
//
// Never put note text, search text, passwords, tokens or codes in an event;
// log their length instead.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace tolvarin::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// A field value. Texts are written in their debug form (double-quoted and
// escaped) unless marked with display(), which writes them plainly.
struct FieldValue {
  enum class Kind : std::uint8_t { Text, Display, Int, UInt, Float, Bool };
  Kind kind = Kind::Text;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;

  FieldValue(std::string_view s) : kind(Kind::Text), text(s) {}
  FieldValue(const std::string& s) : kind(Kind::Text), text(s) {}
  FieldValue(const char* s) : kind(Kind::Text), text(s) {}
  FieldValue(bool v) : kind(Kind::Bool), b(v) {}
  FieldValue(int v) : kind(Kind::Int), i(v) {}
  FieldValue(long v) : kind(Kind::Int), i(v) {}
  FieldValue(long long v) : kind(Kind::Int), i(v) {}
  FieldValue(unsigned v) : kind(Kind::UInt), u(v) {}
  FieldValue(unsigned long v) : kind(Kind::UInt), u(v) {}
  FieldValue(unsigned long long v) : kind(Kind::UInt), u(v) {}
  FieldValue(double v) : kind(Kind::Float), f(v) {}

  // The value as written in a log line ("text" quoted, display plain).
  std::string render() const;
  // The value without quoting (for telemetry and tests).
  std::string plain() const;
};

// A text written plainly (the display form of a value, e.g. an error).
FieldValue display(std::string_view s);

// The most of a text from outside that a log line carries.
inline constexpr std::size_t kOutsideTextBytes = 300;

// A text that came from outside the program (a server's answer or error, a
// peer's message, a file's content, or an error text that may hold one), as
// a log line may carry it: its first kOutsideTextBytes bytes at most (cut at
// a character boundary) followed by "… (<n> bytes)" when it is longer, and
// its control characters escaped ("\n", "\u{1b}") so that it cannot start a
// line of its own. Every log line that carries such a text passes it through
// this.
[[nodiscard]] std::string outside(std::string_view text);

// The most of a text from outside that a command's answer or error carries.
inline constexpr std::size_t kOutsideAnswerBytes = 4096;

// A text that came from outside (as for outside()) on its way into a
// command's answer or error: its first kOutsideAnswerBytes bytes at most (cut
// at a character boundary) followed by "… (<n> bytes)" when it is longer.
// Control characters stay (the answer's JSON escapes them). A server that
// answers a refusal with megabytes of page must not make an answer of that
// size: every outside body or text that reaches an answer passes through this.
[[nodiscard]] std::string outside_answer(std::string_view text);

struct Field {
  std::string name;
  FieldValue value;
};

struct Event {
  util::SystemTime time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Renders "<time> <LEVEL> <target>: <message> a=1 b=\"x\"" (no newline).
// Time is RFC 3339 UTC with six fractional digits and "Z"; the level is
// right-aligned in five characters; `color` adds ANSI codes to the level.
std::string format_line(const Event& e, bool color = false);

// Level filter: comma-separated directives, each a level ("info") or a
// target prefix and a level ("db=debug"); the most specific target wins.
class Filter {
 public:
  // nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through.
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty = every target
    Level level;
  };
  std::vector<Directive> directives_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& e) = 0;
};

// The process-wide destination: one filter in front of every sink.
struct Dispatcher {
  Filter filter = Filter::info();
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Installs the destination. A second installation fails (returns false) so
// that two pipelines never fight over the log file.
[[nodiscard]] bool install(std::shared_ptr<const Dispatcher> d);
// Tests: replace (or remove, with nullptr) the destination unconditionally.
void replace_for_tests(std::shared_ptr<const Dispatcher> d);
// Tests: removes the destination and forgets that one was installed, so a
// test of install() does not depend on what ran before it in the process.
void reset_for_tests();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Trace, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Error, target, msg, f);
}

}  // namespace tolvarin::log
