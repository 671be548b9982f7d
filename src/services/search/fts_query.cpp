/*
 * Turns typed search text into an FTS5 expression. One pass cuts the text into terms, sorts them
 * by sign into optional, required and excluded, and quotes each; the lists are then joined with
 * operators. For example, +sleep -"night terror" becomes ("sleep") NOT ("night terror").
 */
#include "services/search/fts_query.h"

#include <vector>

namespace tolvarin::search {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether FTS5's tokenizer would find a word in `text`: any letter or digit
// (every non-ASCII byte is taken as part of one, as unicode61 does for
// letters of other scripts).
bool searchable(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// Inner quotes are doubled, as FTS5 strings require, so a"b becomes "a""b".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string joined(const std::vector<std::string>& terms, std::string_view op) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += op;
    out += t;
  }
  return out;
}

}  // namespace

std::string to_fts_query(std::string_view typed) {
  std::vector<std::string> optional;
  std::vector<std::string> required;
  std::vector<std::string> excluded;
  std::size_t i = 0;
  while (i < typed.size()) {
    while (i < typed.size() && is_blank(typed[i])) ++i;
    if (i >= typed.size()) break;
    char sign = 0;
    // A sign counts only directly before a non-blank character, which also keeps typed[i] in range
    // after the increment.
    if ((typed[i] == '+' || typed[i] == '-') && i + 1 < typed.size() && !is_blank(typed[i + 1])) sign = typed[i++];
    std::string_view term;
    if (typed[i] == '"') {
      const std::size_t close = typed.find('"', i + 1);
      // An unclosed quote runs to the end of the text.
      const std::size_t end = close == std::string_view::npos ? typed.size() : close;
      term = typed.substr(i + 1, end - i - 1);
      i = close == std::string_view::npos ? typed.size() : close + 1;
    } else {
      const std::size_t start = i;
      while (i < typed.size() && !is_blank(typed[i])) ++i;
      term = typed.substr(start, i - start);
    }
    if (!searchable(term)) continue;
    (sign == '+' ? required : sign == '-' ? excluded : optional).push_back(quoted(term));
  }
  std::string query;
  if (!required.empty()) {
    query = joined(required, " AND ");
  } else if (!optional.empty()) {
    // Optional terms count only when nothing is required.
    query = joined(optional, " OR ");
  } else {
    return {};
  }
  // FTS5 binds NOT more tightly than AND and OR, hence the parentheses.
  if (!excluded.empty()) query = "(" + query + ") NOT (" + joined(excluded, " OR ") + ")";
  return query;
}

}  // namespace tolvarin::search
