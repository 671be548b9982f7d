// The patient form: decoding of the create and update inputs, and the one
// sequence of checks both commands apply (order, exact texts, stored forms).
#include "services/patients/patient_input.h"

#include <gtest/gtest.h>

#include "services/patients/normalize_cases.h"
#include "support/log_capture.h"

namespace {

using namespace tolvarin;
using namespace tolvarin::patients;
using json::Json;

// Holds create and update to the same normalization by running the shared table of cases through
// both. A JSON form is first decoded into an input type, which checks presence and JSON types, and
// then normalized, which checks the values and produces the stored forms. The two stages fail
// differently: decoding gives a plain text, normalization a CommandError. The other tests take
// each stage alone, filling the fields directly for normalization and stopping after from_json for
// decoding.
TEST(NormalizePatientInput, ChecksComeInTheirFixedOrderWithExactTexts) {
  for (const bool update : {false, true}) {
    for (const auto& c : test::normalize_order_cases()) {
      SCOPED_TRACE((update ? "update: " : "create: ") + c.field);
      // Created anew for each case, so that a log event from one refusal cannot satisfy the check
      // of the next.
      test::LogCapture logs;
      CommandResult<NormalizedPatient> r;
      if (update) {
        Json j = c.input;
        // The table's forms have no id; the update needs one to get through decoding.
        j["id"] = 7;
        auto input = UpdatePatientInput::from_json(j);
        // Decoding must succeed even for the bad forms: a value such as 13 sessions has the right
        // JSON type, and its range is left to normalization.
        ASSERT_TRUE(input.has_value()) << input.error();
        r = normalize_patient_input(*input);
      } else {
        auto input = CreatePatientInput::from_json(c.input);
        ASSERT_TRUE(input.has_value()) << input.error();
        r = normalize_patient_input(*input);
      }
      // An empty text marks the final case, where the 17 fields are all repaired; it must pass
      // without logging anything.
      if (c.expected.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(logs.events().empty());
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CommandError::Kind::ValidationError);
      EXPECT_EQ(r.error().message(), c.expected);
      // Compared as booleans, so an unexpected log fails the test just as a missing one does.
      EXPECT_EQ(logs.contains("validation error"), c.logs);
    }
  }
}

TEST(NormalizePatientInput, StoredForms) {
  PatientFields in;
  in.first_name = "  jean-PIERRE   de la FONTAINE ";
  in.last_name = " de  straße ";
  in.preferred_first_name = "  jo  ann ";
  in.default_tariff_id = 42;
  in.mutuelle_sessions = 12;
  in.email = " Jo@Example.fr ";
  in.phone = "   ";
  in.civility = " dr ";
  in.sex = " X ";
  in.birth_date = " 1992-2-9 ";
  in.address_city = " \u00a0 ";
  in.address_street = " 3 rue  des Lilas ";
  in.notes = "  ";
  in.expected_currency = " CHF ";
  auto r = normalize_patient_input(in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Runs of blanks shrink to one, and each word gets a capital and small letters after it; a
  // hyphen starts a new word just as a blank does.
  EXPECT_EQ(r->first_name, "Jean-Pierre De La Fontaine");
  // Upper-casing can lengthen the text: ß becomes SS.
  EXPECT_EQ(r->last_name, "DE  STRASSE");  // inner blanks of a last name stay as typed
  EXPECT_EQ(r->preferred_first_name, "Jo Ann");
  EXPECT_EQ(r->default_tariff_id, 42);
  EXPECT_EQ(r->mutuelle_sessions, 12);
  // The address is trimmed but keeps its capitals.
  EXPECT_EQ(r->email, "Jo@Example.fr");
  // An optional field holding only blanks is stored as absent, not as an empty string, and its
  // format is not checked.
  EXPECT_EQ(r->phone, std::nullopt);
  EXPECT_EQ(r->civility, "dr");
  EXPECT_EQ(r->sex, "X");
  // A single-digit month and day pass the check, and the date is stored as typed, not padded to
  // 1992-02-09.
  EXPECT_EQ(r->birth_date, "1992-2-9");
  EXPECT_EQ(r->address_city, std::nullopt);
  EXPECT_EQ(r->address_street, "3 rue  des Lilas");
  EXPECT_EQ(r->notes, std::nullopt);
  EXPECT_EQ(r->expected_currency, "CHF");
}

TEST(NormalizePatientInput, NegativeAllowanceAndBlankCivility) {
  PatientFields in;
  in.first_name = "a";
  in.last_name = "b";
  in.mutuelle_sessions = -1;
  auto r = normalize_patient_input(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "valeur invalide pour mutuelle_sessions : doit être entre 0 et 12, reçu -1");
  in.mutuelle_sessions = 0;
  // Blank means no civility here, rather than a value missing from the allowed list.
  in.civility = " \t";
  EXPECT_EQ(normalize_patient_input(in).value().civility, std::nullopt);
}

TEST(PatientInputs, Decoding) {
  const Json minimal = Json::parse(R"({"first_name":"a","last_name":"b","mutuelle_sessions":0})");
  auto ok = CreatePatientInput::from_json(minimal);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->email, std::nullopt);

  // Unknown members (tags included) are ignored; null optionals are absent.
  auto extra = CreatePatientInput::from_json(Json::parse(
      R"({"tags":"vip","mutuelle_sessions":1,"email":null,"last_name":"b","first_name":"a","whatever":[1]})"));
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(extra->mutuelle_sessions, 1);

  struct Bad {
    const char* json;
    const char* error;
  };
  // A required field that is null gives a type error, while one left out is reported as missing.
  // 1.5 is refused rather than cut to 1.
  const Bad bad[] = {
      {R"({"first_name":"a","last_name":"b"})", "missing field `mutuelle_sessions`"},
      {R"({"first_name":"a","last_name":"b","mutuelle_sessions":null})", "invalid type: null, expected i64"},
      {R"({"first_name":"a","last_name":"b","mutuelle_sessions":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"first_name":"a","last_name":"b","mutuelle_sessions":1,"email":5})", "invalid type: integer `5`, expected a string"},
      {R"({"last_name":"b","mutuelle_sessions":1})", "missing field `first_name`"},
  };
  for (const auto& b : bad) {
    auto r = CreatePatientInput::from_json(Json::parse(b.json));
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }

  // The update decodes the same fields plus a required id, so a form good enough for a create is
  // refused.
  auto no_id = UpdatePatientInput::from_json(minimal);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error(), "missing field `id`");
  Json with_id = minimal;
  with_id["id"] = 9;
  EXPECT_EQ(UpdatePatientInput::from_json(with_id).value().id, 9);
}

}  // namespace
