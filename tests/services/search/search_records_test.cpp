/*
 * Pins the global search response to its exact JSON text, key order and explicit nulls included,
 * then reads that text back and expects an equal value.
 */
#include "services/search/search_records.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tolvarin;
using json::Json;

namespace {

// Goes through the compact text and not just the Json tree, so string escapes and number
// formatting are covered too. Text that does not parse comes back as an error, like a failed
// decode.
template <class T>
std::expected<T, std::string> round_trip(const T& value) {
  auto j = json::parse(json::compact(json::encode(value)));
  if (!j) return std::unexpected(std::string("unparsable"));
  return json::decode<T>(*j);
}

}  // namespace

TEST(SearchRecords, GlobalSearchResponseWireForm) {
  GlobalSearchResponse empty;
  EXPECT_EQ(json::compact(empty.to_json()), R"({"patients":[],"notes":[]})");
  EXPECT_EQ(json::indented(empty.to_json()), "{\n  \"patients\": [],\n  \"notes\": []\n}");

  GlobalSearchResponse r;
  r.patients.push_back(PatientSearchHit{12, "Léa", "Martin", std::nullopt});
  // 0.8125 is 13/16, exact in binary, so the score survives the text unchanged.
  r.notes.push_back(NoteSearchHit{5, 12, "Léa", "Martin", "2026-03-01T14h30", 40, std::nullopt,
                                  "…sommeil…", 0.8125, "semantic"});
  EXPECT_EQ(json::compact(r.to_json()),
            R"({"patients":[{"patient_id":12,"first_name":"Léa","last_name":"Martin","snippet":null}],)"
            R"("notes":[{"note_id":5,"patient_id":12,"patient_first_name":"Léa",)"
            R"("patient_last_name":"Martin","session_date":"2026-03-01T14h30","chunk_id":40,)"
            R"("chunk_index":null,"snippet":"…sommeil…","score":0.8125,"match_source":"semantic"}]})");
  auto back = round_trip(r);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}
