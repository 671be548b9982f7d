#pragma once
// The order of the patient form's checks, as a table: case k starts from a
// form in which every one of the 17 checked fields is wrong and repairs the
// fields before field k, so the refusal must be field k's own. The last case
// repairs them all. Shared by the service tests and the command tests
// (create_patient and update_patient answer the same texts).
#include <string>
#include <vector>

#include "util/json.h"

namespace tolvarin::test {

struct NormalizeCase {
  std::string field;
  json::Json input;      // a CreatePatientInput object (add "id" for an update)
  std::string expected;  // the ValidationError text, "" for success
  bool logs;             // whether the refusal logs "validation error"
};

inline std::vector<NormalizeCase> normalize_order_cases() {
  struct Step {
    const char* field;
    json::Json bad;
    json::Json good;
    std::string text;
    bool logs;
  };
  const std::vector<Step> steps = {
      {"first_name", " \u00a0 ", " jean ", "first_name is required", false},
      {"last_name", "", "dupont", "last_name is required", false},
      {"preferred_first_name", std::string(101, 'a'), "jo", "preferred_first_name must be at most 100 characters",
       false},
      {"mutuelle_sessions", 13, 3, "valeur invalide pour mutuelle_sessions : doit être entre 0 et 12, reçu 13",
       false},
      {"email", "a@b", "a@b.fr", "[email] format is invalid", true},
      {"phone", std::string(21, '0'), "0600000000", "[phone] must be at most 20 characters", true},
      {"civility", "Mlle", "mme", "valeur invalide pour civility : valeur non autorisée : Mlle", false},
      {"sex", "f", "F", "[sex] must be one of F, M, X", true},
      {"birth_date", "1990-02-29", "1992-02-29", "[birth_date] must use format YYYY-MM-DD", true},
      {"address_number", std::string(21, '1'), "12", "address_number must be at most 20 characters", false},
      {"address_type", std::string(51, 'r'), "rue", "address_type must be at most 50 characters", false},
      {"address_street", std::string(201, 's'), "des Lilas", "address_street must be at most 200 characters", false},
      {"address_postal_code", std::string(11, '7'), "69001", "address_postal_code must be at most 10 characters",
       false},
      {"address_city", std::string(101, 'c'), "Lyon", "address_city must be at most 100 characters", false},
      {"address_complement", std::string(201, 'b'), "bât. B", "address_complement must be at most 200 characters",
       false},
      {"notes", std::string(20001, 'n'), "suivi", "valeur invalide pour notes : longueur maximale 20000, reçu 20001",
       false},
      {"expected_currency", "eur", "EUR", "[expected_currency] unknown currency code", true},
  };
  std::vector<NormalizeCase> cases;
  for (std::size_t k = 0; k <= steps.size(); ++k) {
    json::Json input = json::Json::object();
    for (std::size_t i = 0; i < steps.size(); ++i) input[steps[i].field] = i < k ? steps[i].good : steps[i].bad;
    if (k < steps.size()) {
      cases.push_back({steps[k].field, std::move(input), steps[k].text, steps[k].logs});
    } else {
      cases.push_back({"(none)", std::move(input), "", false});
    }
  }
  return cases;
}

}  // namespace tolvarin::test
