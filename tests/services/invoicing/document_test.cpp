// The values an invoice document prints, for both ways of making the PDF.
#include "services/invoicing/document.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "services/invoicing/render_items.h"
#include "support/temp_dir.h"

namespace {

using namespace tolvarin;
using invoicing::CabinetInfo;
using invoicing::InvoiceSessionData;
using invoicing::InvoiceSettings;
using invoicing::PractitionerProfile;

// A fixed practitioner and a fixed session are turned into the map of named texts that an invoice
// prints, and the tests compare its entries with settings, currency and profile varied. The
// smaller rules behind those entries, for phone numbers, French dates, file stamps and image
// files, are then checked directly. Times are passed in as arguments, so no result depends on the
// day the tests run.
util::SystemTime at(int y, unsigned m, unsigned d, int h, int min) {
  return date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(min);
}

// A complete profile, so that a value left empty in a test comes from the settings or from passing
// no profile, not from a gap here.
PractitionerProfile profile() {
  PractitionerProfile p;
  p.first_name = "Anne";
  p.last_name = "Roux";
  p.email = "anne@cabinet.fr";
  p.rpps = "10101010101";
  p.siren = "123456789";
  p.phone = "+33 6 12 34 56 78";
  CabinetInfo c;
  c.address_line1 = "3 rue des Lilas";
  c.postcode = "69003";
  c.city = "Lyon";
  p.cabinet = c;
  return p;
}

// The currency defaults to euros; the amount is a parameter because its printed form depends on
// both.
InvoiceSessionData session(double amount, std::string currency = "EUR") {
  InvoiceSessionData d;
  d.date_start = "2026-08-15T09h00";
  d.motif = "Séance individuelle";
  d.patient_first_name = "Léa";
  d.patient_last_name = "Martin";
  d.invoice_number = "2026-0042";
  d.session_id = 7;
  d.amount = amount;
  d.currency = std::move(currency);
  return d;
}

TEST(InvoiceDocument, ValuesOfOneInvoiceWithProfile) {
  InvoiceSettings s;
  s.display_name = "  Anne Roux ";
  s.civility = "MME";
  s.document_type = " Invoice ";
  s.structure_name = "Dupont & Fils";
  // At half past eleven on 31 December, a shift of one hour forward would print 1 January of the
  // next year.
  const auto v = invoicing::invoice_template_values(s, profile(), session(65.5), "2026-0042", at(2026, 12, 31, 23, 30));
  // The exact count makes a key that is added or dropped visible. Several values stand under more
  // than one key, such as code_postal and postal_code, and the two must agree.
  EXPECT_EQ(v.size(), 29u);
  EXPECT_EQ(v.at("type_document"), "Facture");
  EXPECT_EQ(v.at("document_type"), "Facture");
  EXPECT_EQ(v.at("num"), "2026-0042");
  EXPECT_EQ(v.at("invoiced_date"), "31 décembre 2026");
  // The title is put into its printed form whatever its case, and the blanks around the display
  // name are trimmed before the two are joined. The signature is the same text.
  EXPECT_EQ(v.at("displayed_name"), "Mme Anne Roux");
  EXPECT_EQ(v.at("signature"), "Mme Anne Roux");
  EXPECT_EQ(v.at("num_tel"), "06 12 34 56 78");
  // The ampersand is still raw in these values; they hold plain text, not markup.
  EXPECT_EQ(v.at("cabinet_name"), "Dupont & Fils");
  EXPECT_EQ(v.at("email_pro"), "anne@cabinet.fr");
  EXPECT_EQ(v.at("siret"), "123456789");
  EXPECT_EQ(v.at("rpps"), "10101010101");
  EXPECT_EQ(v.at("address_line2"), "");
  EXPECT_EQ(v.at("code_postal"), "69003");
  EXPECT_EQ(v.at("postal_code"), "69003");
  EXPECT_EQ(v.at("city"), "Lyon");
  EXPECT_EQ(v.at("firstname"), "Léa");
  EXPECT_EQ(v.at("name"), "Martin");
  // This is the day of the session, separate from invoiced_date, which comes from the time passed
  // in.
  EXPECT_EQ(v.at("date"), "15 août 2026");
  EXPECT_EQ(v.at("price_ht"), "65.50");
  EXPECT_EQ(v.at("total_ttc"), "65.50");
  EXPECT_EQ(v.at("currency"), "€");
  EXPECT_EQ(v.at("paid_invoice_label"), s.paid_label);
}

TEST(InvoiceDocument, WithoutProfileOnlyTheSettingsSpeak) {
  InvoiceSettings s;
  s.civility = "dr";
  const auto v = invoicing::invoice_template_values(s, std::nullopt, session(0), "X", at(2026, 3, 1, 0, 30));
  // With no name to follow it, the title stands alone, with no trailing blank.
  EXPECT_EQ(v.at("displayed_name"), "Dr");
  // The keys are present with empty text rather than absent: at() would throw for a missing one.
  for (const char* key : {"email_pro", "siret", "rpps", "num_tel", "address_line1", "postcode", "city"}) {
    EXPECT_EQ(v.at(key), "") << key;
  }
  EXPECT_EQ(v.at("price_ht"), "0.00");
  EXPECT_EQ(v.at("type_document"), "Note d'honoraire");
}

TEST(InvoiceDocument, DisplayedNameAndTitleRules) {
  struct Case {
    std::string display_name, civility, document_type;
    bool with_profile;
    std::string name, title;
  };
  // An empty display name falls back to the profile's, and to nothing without a profile. "none",
  // "Mlle" and "m." add no title, while "Mr" gives "M.". Document types "note" and "invoice" are
  // matched in any of the cases shown and translated; "Reçu" is printed in lower case, and an
  // empty type stays empty.
  const Case cases[] = {
      {"", "none", "NOTE", true, "Anne Roux", "Note d'honoraire"},
      {"", "none", "Reçu", false, "", "reçu"},
      {"", "Mlle", "", true, "Anne Roux", ""},
      {"Bob", "m.", "invoice", false, "Bob", "Facture"},
      {"Bob", "Mr", "invoice", false, "M. Bob", "Facture"},
  };
  for (const auto& c : cases) {
    InvoiceSettings s;
    s.display_name = c.display_name;
    s.civility = c.civility;
    s.document_type = c.document_type;
    auto p = profile();
    const auto v = invoicing::invoice_template_values(s, c.with_profile ? std::optional(p) : std::nullopt, session(1),
                                                      "X", at(2026, 1, 1, 0, 0));
    EXPECT_EQ(v.at("displayed_name"), c.name) << c.display_name << "/" << c.civility;
    EXPECT_EQ(v.at("type_document"), c.title) << c.document_type;
  }
}

TEST(InvoiceDocument, AmountsCarryTheSessionCurrency) {
  struct Case {
    double amount;
    std::string currency, text, sign;
  };
  // The currency sets the number of decimals: two for EUR and CHF, none for MGA, so 2500.5 becomes
  // 2501. 80.125 is exact in binary, so it is a true half and rounds up to 80.13. The euro has a
  // sign of its own; the other two print their code.
  const Case cases[] = {
      {60, "EUR", "60.00", "€"},      {1234.5, "EUR", "1234.50", "€"}, {80.125, "CHF", "80.13", "CHF"},
      {45000, "MGA", "45000", "MGA"}, {2500.5, "MGA", "2501", "MGA"},  {-12.5, "EUR", "-12.50", "€"},
  };
  for (const auto& c : cases) {
    const auto v = invoicing::invoice_template_values(InvoiceSettings{}, std::nullopt, session(c.amount, c.currency),
                                                      "X", at(2026, 1, 1, 0, 0));
    EXPECT_EQ(v.at("price_ht"), c.text) << c.amount << c.currency;
    EXPECT_EQ(v.at("total_ht"), c.text);
    EXPECT_EQ(v.at("currency"), c.sign);
  }
}

TEST(InvoiceDocument, PhoneNumbers) {
  // Only the digits count. A leading 33 becomes 0, so 33612345678 gives 0612345678. Longer numbers
  // keep their last ten digits: 41221234567 becomes 1221234567. Pairs are formed from the left, so
  // nine digits end with a single one, and a text without digits gives an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {"+33 6 12 34 56 78", "06 12 34 56 78"},
      {"06.12.34.56.78", "06 12 34 56 78"},
      {"612345678", "61 23 45 67 8"},
      {"33", "0"},
      {"+41 22 123 45 67", "12 21 23 45 67"},
      {"0033 6 12 34 56 78", "36 12 34 56 78"},
      {"tel", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(invoicing::format_practitioner_phone(in), out) << in;
}

TEST(InvoiceDocument, DatesAndStamps) {
  EXPECT_EQ(invoicing::long_french_date("2026-03-01T14h30"), "1 mars 2026");
  // In UTC this moment is already 1 January 2027; the date is printed as written and the offset is
  // ignored.
  EXPECT_EQ(invoicing::long_french_date("2026-12-31T23:30:00-02:00"), "31 décembre 2026");
  // Text that is not a date is printed unchanged.
  EXPECT_EQ(invoicing::long_french_date("demain"), "demain");
  // The digits are taken in the order written, up to eight, without reading a date: 01/03/2026
  // gives 01032026, and a short text gives a short stamp.
  const std::pair<std::string, std::string> stamps[] = {
      {"2026-03-01T14h30", "20260301"},
      {"2026-03-01T23:30:00-05:00", "20260301"},
      {"01/03/2026 14:30", "01032026"},
      {"2026-3", "20263"},
      {"sans", ""},
  };
  for (const auto& [in, out] : stamps) EXPECT_EQ(invoicing::file_date_stamp(in), out) << in;
  for (unsigned m = 1; m <= 12; ++m) EXPECT_FALSE(invoicing::french_month_name(m).empty());
  EXPECT_EQ(invoicing::french_month_name(2), "février");
  // A month out of range gives an empty name here; it is not moved to the nearest month.
  EXPECT_EQ(invoicing::french_month_name(13), "");
}

TEST(InvoiceDocument, ImagePaths) {
  test::TempDir dir;
  const auto logo = dir.path() / "logo.png";
  // The unnamed stream is closed at the end of the statement, so the bytes are on disk before the
  // file is read.
  std::ofstream(logo, std::ios::binary) << "abc";
  std::ofstream(dir.path() / "four.png", std::ios::binary) << "abcd";
  EXPECT_EQ(invoicing::read_optional_file("  " + logo.string() + " "), logo.string());
  // The file exists in the temporary folder, but a bare name is not looked up there.
  EXPECT_EQ(invoicing::read_optional_file(std::string("logo.png")), std::nullopt);
  EXPECT_EQ(invoicing::read_optional_file((dir.path() / "missing.png").string()), std::nullopt);
  EXPECT_EQ(invoicing::read_optional_file(std::nullopt), std::nullopt);
  // A folder passes this check, which hands back the path, but it has no content to encode, so
  // reading the image below gives nothing.
  EXPECT_EQ(invoicing::read_optional_file(dir.path().string()), dir.path().string());
  EXPECT_EQ(invoicing::read_image_base64(dir.path().string()), std::nullopt);
  // Three bytes fill four characters exactly. The four-byte file checks the padding: its last byte
  // takes two characters and two equals signs.
  EXPECT_EQ(invoicing::read_image_base64(logo.string()), "YWJj");
  EXPECT_EQ(invoicing::read_image_base64((dir.path() / "four.png").string()), "YWJjZA==");
}

TEST(InvoiceGenerationMode, WrittenAndReadByItsName) {
  using invoicing::InvoiceGenerationMode;
  EXPECT_EQ(json::compact(json::encode(InvoiceGenerationMode::Preview)), R"("preview")");
  EXPECT_EQ(json::compact(json::encode(InvoiceGenerationMode::Final)), R"("final")");
  EXPECT_EQ(*json::decode<InvoiceGenerationMode>(json::Json("preview")), InvoiceGenerationMode::Preview);
  EXPECT_EQ(*json::decode<InvoiceGenerationMode>(json::Json("final")), InvoiceGenerationMode::Final);
  // The names are matched exactly: another case or a leading blank is refused, and the error
  // repeats the text as it was given.
  for (const char* other : {"", "Preview", "FINAL", "draft", " final"}) {
    auto r = json::decode<InvoiceGenerationMode>(json::Json(other));
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), "unknown variant `" + std::string(other) + "`, expected `preview` or `final`");
  }
}

}  // namespace
