/*
 * Splits CSV text into records one call at a time, and picks a delimiter by counting the
 * candidates in the first line. Reader keeps a position, a line number and a record number over a
 * view of the text, so the text must outlive it. Each next() passes over blank lines, then builds
 * fields until a line break or the end of the text, checking every added piece against the size
 * limit. An error leaves the position inside the failed record, and a further call would start
 * there.
 */
#include "util/csv.h"

#include <algorithm>

namespace tolvarin::util::csv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Line breaks inside `segment` (CR LF counting once).
std::uint64_t line_breaks(std::string_view segment) {
  std::uint64_t n = 0;
  // A CR counts only when no LF follows it, so "a\r\nb\rc" gives 2.
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '\n') {
      ++n;
    } else if (segment[i] == '\r' && (i + 1 == segment.size() || segment[i + 1] != '\n')) {
      ++n;
    }
  }
  return n;
}

}  // namespace

char choose_delimiter(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto commas = std::count(line.begin(), line.end(), ',');
  const auto semicolons = std::count(line.begin(), line.end(), ';');
  // A tie stays with the comma: "a;b,c" has one of each and gives ','.
  return semicolons > commas ? ';' : ',';
}

Reader::Reader(std::string_view text, char delimiter, Limits limits)
    : text_(text), delimiter_(delimiter), limits_(limits) {
  if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
}

void Reader::skip_line_break() {
  if (pos_ < text_.size() && text_[pos_] == '\r') {
    ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
  } else if (pos_ < text_.size() && text_[pos_] == '\n') {
    ++pos_;
  }
  // Counted whatever was found, so pos_ must be at a line break, as it is for both callers.
  ++line_;
}

std::expected<bool, std::string> Reader::next(std::vector<std::string>& fields) {
  fields.clear();
  // Empty lines carry no record.
  while (pos_ < text_.size() && is_line_break(text_[pos_])) {
    ++record_number_;
    skip_line_break();
  }
  if (pos_ >= text_.size()) return false;
  ++record_number_;

  const std::size_t size = text_.size();
  // Appends `piece` to the field unless that takes it past its limit.
  auto append = [&](std::string& field, std::string_view piece) -> std::expected<void, std::string> {
    // The subtraction cannot wrap, since a field only grows through this check. With a limit of 10
    // and 7 bytes held, a piece of 4 exceeds the remaining 3 and is refused.
    if (piece.size() > limits_.max_field_bytes - field.size()) {
      return std::unexpected("field " + std::to_string(fields.size()) + " holds more than " +
                             std::to_string(limits_.max_field_bytes) + " bytes");
    }
    field.append(piece);
    return {};
  };
  for (;;) {
    // Checked before adding, so exactly max_fields fields pass and only the start of one more
    // fails.
    if (fields.size() == limits_.max_fields) {
      return std::unexpected("record has more than " + std::to_string(limits_.max_fields) + " fields");
    }
    std::string& field = fields.emplace_back();
    if (pos_ < size && text_[pos_] == '"') {
      const std::uint64_t opened_on = line_;
      ++pos_;
      for (;;) {
        const std::size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) {
          return std::unexpected("quoted field opened on line " + std::to_string(opened_on) + " is not closed");
        }
        const std::string_view inside = text_.substr(pos_, quote - pos_);
        if (auto added = append(field, inside); !added) return std::unexpected(std::move(added.error()));
        line_ += line_breaks(inside);
        pos_ = quote + 1;
        if (pos_ < size && text_[pos_] == '"') {  // a doubled quote stands for one
          if (auto added = append(field, "\""); !added) return std::unexpected(std::move(added.error()));
          ++pos_;
          continue;
        }
        break;
      }
    }
    // Unquoted text (or what follows a closing quote) runs to the delimiter
    // or the end of the line.
    const std::size_t start = pos_;
    while (pos_ < size && text_[pos_] != delimiter_ && !is_line_break(text_[pos_])) ++pos_;
    if (auto added = append(field, text_.substr(start, pos_ - start)); !added) {
      return std::unexpected(std::move(added.error()));
    }

    if (pos_ >= size) return true;
    if (text_[pos_] == delimiter_) {
      // The loop then adds another field even at the end of the text, so "a," yields "a" and an
      // empty field.
      ++pos_;
      continue;
    }
    skip_line_break();
    return true;
  }
}

}  // namespace tolvarin::util::csv
