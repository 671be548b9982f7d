/*
 * Filters log events, formats them and passes them to sinks through one process-wide Dispatcher.
 * emit() loads the current Dispatcher, asks its Filter about level and target, and only then
 * builds the Event that each sink receives in turn on the caller's thread. format_line() turns
 * such an event into one line of text, with field values rendered by their kind. Two
 * function-local statics hold the shared state: the Dispatcher and a flag that lets install()
 * succeed once until reset_for_tests() clears it.
 */
#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>

#include "util/shared_slot.h"
#include "util/time_format.h"

namespace tolvarin::log {
namespace {

// Built on first use, so code that logs during static initialization still finds a constructed
// slot.
util::SharedSlot<const Dispatcher>& destination() {
  static util::SharedSlot<const Dispatcher> d;
  return d;
}
std::atomic<bool>& installed_once() {
  static std::atomic<bool> once{false};
  return once;
}

// A character as a line shows it: a line break, a tab or another control
// character escaped ("\n", "\u{1b}"), any other byte as it is.
void append_escaped_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      // The unsigned parameter matters here: bytes from 0x80 up are not below 0x20, so the parts
      // of a multi-byte UTF-8 character pass through unchanged.
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
  }
}

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: append_escaped_control(out, c);
    }
  }
  out.push_back('"');
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  // Lowers ASCII letters only, independent of the locale, so "WARN" and "Warn" both read while
  // "warning" does not.
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  // A longer target must continue with a separator: "db" covers "db", "db::pool" and "db.pool" but
  // not "dbx".
  std::string_view rest = target.substr(prefix.size());
  return rest.starts_with("::") || rest.starts_with(".");
}

// How many leading bytes of `text` to keep within `limit`: never the middle
// of a character (back over continuation bytes).
std::size_t kept_bytes(std::string_view text, std::size_t limit) {
  std::size_t keep = std::min(text.size(), limit);
  // When the text is cut, text[keep] is the first byte dropped; if it continues a character, that
  // character's start must go too. With "aé" (3 bytes) and limit 2, text[2] is a continuation
  // byte, so keep falls to 1. Uncut text skips this, as text[keep] would lie past its end.
  if (keep < text.size()) {
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  return keep;
}

// What follows a cut text: its full length.
std::string cut_note(std::size_t full) { return fmt::format("\u2026 ({} bytes)", full); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string FieldValue::render() const {
  if (kind == Kind::Text) {
    std::string out;
    append_debug_string(out, text);
    return out;
  }
  return plain();
}

std::string FieldValue::plain() const {
  switch (kind) {
    case Kind::Text:
    case Kind::Display: return text;
    case Kind::Int: return std::to_string(i);
    case Kind::UInt: return std::to_string(u);
    // Non-finite numbers get fixed spellings, so a NaN reads the same whatever its sign bit.
    case Kind::Float: return std::isfinite(f) ? fmt::format("{}", f) : (std::isnan(f) ? "NaN" : (f > 0 ? "inf" : "-inf"));
    case Kind::Bool: return b ? "true" : "false";
  }
  return {};
}

std::string outside(std::string_view text) {
  const std::size_t keep = kept_bytes(text, kOutsideTextBytes);
  std::string out;
  // The extra 32 bytes hold the longest cut note: 3 for the ellipsis, up to 20 digits and 9 for
  // the rest. Escaping can still make the result grow, since the limit counts bytes before it: one
  // 0x1b becomes six characters.
  out.reserve(keep + 32);
  for (unsigned char c : text.substr(0, keep)) append_escaped_control(out, c);
  if (keep < text.size()) out += cut_note(text.size());
  return out;
}

std::string outside_answer(std::string_view text) {
  const std::size_t keep = kept_bytes(text, kOutsideAnswerBytes);
  if (keep == text.size()) return std::string(text);
  std::string out;
  out.reserve(keep + 32);
  out.append(text.substr(0, keep));
  out += cut_note(text.size());
  return out;
}

FieldValue display(std::string_view s) {
  FieldValue v(s);
  v.kind = FieldValue::Kind::Display;
  return v;
}

std::string format_line(const Event& e, bool color) {
  std::string line = util::format_rfc3339_micros(e.time);
  line.push_back(' ');
  // Padded before the colour codes are added, because fmt would count those codes towards the
  // width of five.
  std::string level = fmt::format("{:>5}", level_name(e.level));
  if (color) {
    const char* code = "";
    switch (e.level) {
      case Level::Trace: code = "\x1b[35m"; break;
      case Level::Debug: code = "\x1b[34m"; break;
      case Level::Info: code = "\x1b[32m"; break;
      case Level::Warn: code = "\x1b[33m"; break;
      case Level::Error: code = "\x1b[31m"; break;
    }
    line += code;
    line += level;
    line += "\x1b[0m";
  } else {
    line += level;
  }
  line.push_back(' ');
  line += e.target;
  line += ": ";
  line += e.message;
  for (const auto& f : e.fields) {
    line.push_back(' ');
    line += f.name;
    line.push_back('=');
    line += f.value.render();
  }
  return line;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  std::size_t start = 0;
  // Using <= lets a trailing comma end in one last empty part, which is skipped like any other
  // empty part; "info,,db=debug" therefore gives two directives.
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view part = trim(directives.substr(start, comma == std::string_view::npos ? directives.npos : comma - start));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        f.directives_.push_back({"", *level});
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A text of only blanks and commas yields no directive and counts as a failure, because a filter
  // without directives would pass nothing.
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest matching target prefix decides; without any match nothing passes.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // With >=, the later of two directives of equal length wins: "db=info,db=debug" lets debug
    // through. A bare level has an empty target of length 0, so any matching named target
    // overrides it, even to be stricter.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && level >= best->level;
}

Level Filter::max_level() const {
  Level most = Level::Error;
  // Levels grow with severity from Trace = 0, so the smallest is the most verbose. "warn,db=debug"
  // gives Debug.
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

bool install(std::shared_ptr<const Dispatcher> d) {
  bool expected = false;
  // The exchange is atomic, so of several threads installing at once exactly one goes on to store
  // its Dispatcher.
  if (!installed_once().compare_exchange_strong(expected, true)) return false;
  destination().store(std::move(d));
  return true;
}

// Leaves the installed flag alone, so this neither uses up nor restores the one install().
void replace_for_tests(std::shared_ptr<const Dispatcher> d) { destination().store(std::move(d)); }

void reset_for_tests() {
  destination().store(nullptr);
  installed_once().store(false);
}

bool enabled(Level level, std::string_view target) {
  auto d = destination().load();
  return d && d->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The explicit span selects the other overload. The fields are not copied here; the list's array
  // lives until the caller's full expression ends.
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // Loaded once, so the filter and the sinks used below belong to the same Dispatcher even if
  // another thread replaces it meanwhile.
  auto d = destination().load();
  if (!d || !d->filter.enabled(level, target)) return;
  // The event only views the caller's target, message and fields, so a sink that keeps it beyond
  // write() must copy them.
  Event e{util::now(), level, target, message, fields};
  for (const auto& sink : d->sinks) sink->write(e);
}

}  // namespace tolvarin::log
