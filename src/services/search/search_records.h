#pragma once
// The records of the global search, as the interface receives them: every
// member written, in this order, absent optionals as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/record.h"

namespace tolvarin {

// A patient found by name.
struct PatientSearchHit {
  std::int64_t patient_id = 0;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> snippet;  // always absent: names have no extract

  static constexpr auto describe() {
    return json::record<PatientSearchHit>("PatientSearchHit", json::member("patient_id", &PatientSearchHit::patient_id),
                                          json::member("first_name", &PatientSearchHit::first_name),
                                          json::member("last_name", &PatientSearchHit::last_name),
                                          json::member("snippet", &PatientSearchHit::snippet));
  }
  [[nodiscard]] json::Json to_json() const { return json::encode_described(*this); }
  bool operator==(const PatientSearchHit&) const = default;
};

// A note chunk found by its words ("lexical"), by its meaning ("semantic") or
// by both ("hybrid"), with its score (higher is better).
struct NoteSearchHit {
  std::int64_t note_id = 0;
  std::int64_t patient_id = 0;
  std::string patient_first_name;
  std::string patient_last_name;
  std::string session_date;  // the session's date_start as stored; empty when unknown
  std::optional<std::int64_t> chunk_id;
  std::optional<std::int64_t> chunk_index;
  std::string snippet;
  double score = 0;
  std::optional<std::string> match_source;

  static constexpr auto describe() {
    return json::record<NoteSearchHit>(
        "NoteSearchHit", json::member("note_id", &NoteSearchHit::note_id),
        json::member("patient_id", &NoteSearchHit::patient_id),
        json::member("patient_first_name", &NoteSearchHit::patient_first_name),
        json::member("patient_last_name", &NoteSearchHit::patient_last_name),
        json::member("session_date", &NoteSearchHit::session_date), json::member("chunk_id", &NoteSearchHit::chunk_id),
        json::member("chunk_index", &NoteSearchHit::chunk_index), json::member("snippet", &NoteSearchHit::snippet),
        json::member("score", &NoteSearchHit::score), json::member("match_source", &NoteSearchHit::match_source));
  }
  [[nodiscard]] json::Json to_json() const { return json::encode_described(*this); }
  bool operator==(const NoteSearchHit&) const = default;
};

// The result of the global search.
struct GlobalSearchResponse {
  std::vector<PatientSearchHit> patients;
  std::vector<NoteSearchHit> notes;

  static constexpr auto describe() {
    return json::record<GlobalSearchResponse>("GlobalSearchResponse",
                                              json::member("patients", &GlobalSearchResponse::patients),
                                              json::member("notes", &GlobalSearchResponse::notes));
  }
  [[nodiscard]] json::Json to_json() const { return json::encode_described(*this); }
  bool operator==(const GlobalSearchResponse&) const = default;
};

}  // namespace tolvarin
