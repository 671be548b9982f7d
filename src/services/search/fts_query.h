#pragma once
// What the practitioner types in the search box, as an FTS5 query. Every
// word is passed as a quoted string, so ordinary text ("l'enfant",
// "pré-adolescent", "C++", a lone quote) can never fail the search:
//
//   words         alternatives (any of them matches; more matches rank higher)
//   "a few words" a phrase: the words one after the other
//   +word         required
//   -word         excluded
//
// A word FTS5 would split (an apostrophe, a hyphen) becomes a phrase of its
// parts. Terms without a letter or digit are dropped.
#include <string>
#include <string_view>

namespace tolvarin::search {

// The query, or an empty text when nothing searchable is left (the caller
// then finds no note).
[[nodiscard]] std::string to_fts_query(std::string_view typed);

}  // namespace tolvarin::search
