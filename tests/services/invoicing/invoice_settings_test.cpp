// The invoice settings record: its defaults, its two readers, its two
// written forms and the checks made before a save.
#include "services/invoicing/invoice_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/validation/validators.h"

namespace {

using namespace tolvarin;
using invoicing::InvoiceSettings;
using json::Json;

// Takes an InvoiceSettings through its life as data: read from a JSON value or from stored text,
// compared as a whole record, written out compact or one member per line, and read back. Reading
// and checking are separate stages. The readers look at the kind of each member, so an
// out-of-range port gets through them and is met only by validate_invoice_settings, which reports
// one failure at a time. The names listed here pin the order of the written members, and each test
// builds its own records, so the tests can run in any order.
const char* const kMemberOrder[] = {"invoice_prefix",
                                    "document_type",
                                    "paid_label",
                                    "vat_statement",
                                    "logo_path",
                                    "signature_path",
                                    "civility",
                                    "display_name",
                                    "professional_title",
                                    "structure_name",
                                    "smtp_provider",
                                    "smtp_host",
                                    "smtp_port",
                                    "smtp_security",
                                    "smtp_username",
                                    "smtp_password",
                                    "smtp_from_email",
                                    "email_subject_template_single",
                                    "email_subject_template_multiple",
                                    "email_body_template_single",
                                    "email_body_template_multiple",
                                    "open_invoice_after_generate",
                                    "output_dir",
                                    "use_libreoffice"};

// Takes the parse result without checking it, so it is only for well-formed JSON. Malformed text
// is passed to invoice_settings_from_text instead.
Json parsed(std::string_view text) { return json::parse(text).value(); }

// Pins the long texts by size instead of repeating them. Characters and bytes are both counted
// because an accented letter takes two bytes in UTF-8 and the dash three: the single subject has
// 32 characters and one dash, hence 34 bytes.
TEST(InvoiceSettingsRecord, DefaultsAreTheDocumentedTexts) {
  const InvoiceSettings d = invoicing::default_invoice_settings();
  // Characters and bytes of the texts with accents and dashes (U+2014).
  const std::pair<const std::string*, std::pair<std::size_t, std::size_t>> sizes[] = {
      {&d.paid_label, {17, 18}},
      {&d.vat_statement, {72, 77}},
      {&d.email_subject_template_single, {32, 34}},
      {&d.email_subject_template_multiple, {33, 35}},
      {&d.email_body_template_single, {101, 102}},
      {&d.email_body_template_multiple, {102, 103}},
  };
  for (const auto& [text, expected] : sizes) {
    EXPECT_EQ(validation::char_count(*text), expected.first) << *text;
    EXPECT_EQ(text->size(), expected.second) << *text;
  }
  EXPECT_EQ(d.email_subject_template_single, "Facture Tolvarin \u2014 {{last_name}}");
  EXPECT_EQ(d.smtp_port, 587);
  EXPECT_TRUE(d.open_invoice_after_generate);
  EXPECT_FALSE(d.use_libreoffice);
  // Tests whether the optionals are set, not what they hold: a default of "" would fail here.
  EXPECT_FALSE(d.logo_path || d.signature_path || d.output_dir);
}

// An absent member is not an error; it takes its default, so {} gives the complete record.
TEST(InvoiceSettingsRecord, AnEmptyObjectReadsAsTheDefaultsAndWritesEveryMemberInOrder) {
  auto s = invoicing::invoice_settings_from_value(Json::object());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, invoicing::default_invoice_settings());
  const Json written = parsed(invoicing::invoice_settings_to_json(*s));
  std::vector<std::string> names;
  // The names are compared in sequence, which relies on Json keeping members as written. An object
  // that sorted its keys would start with civility.
  for (auto it = written.begin(); it != written.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kMemberOrder), std::end(kMemberOrder)));
  // An unset path is written as null rather than left out, so the written object has the same
  // members whatever is set.
  EXPECT_TRUE(written["logo_path"].is_null());
  EXPECT_TRUE(written["output_dir"].is_null());
  // Compact: nothing between tokens.
  EXPECT_EQ(invoicing::invoice_settings_to_json(*s).substr(0, 38), R"({"invoice_prefix":"","document_type":")");
}

// Names match by exact case: Invoice_Prefix is skipped as unknown, like extra, and does not
// compete with the "F" of invoice_prefix.
TEST(InvoiceSettingsRecord, ReadsMembersInAnyOrderAndSkipsOthers) {
  auto s = invoicing::invoice_settings_from_value(parsed(R"({
    "use_libreoffice": true, "smtp_port": 70000, "Invoice_Prefix": "X", "extra": [{"a": 1}],
    "logo_path": "", "invoice_prefix": "F", "output_dir": null, "civility": "anything"})"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_TRUE(s->use_libreoffice);
  EXPECT_EQ(s->smtp_port, 70000);  // refused later, by the checks before a save
  EXPECT_EQ(s->invoice_prefix, "F");
  // An empty path stays a set value, distinct from null, and the last check shows that it is also
  // written back as "" and not as null.
  EXPECT_EQ(s->logo_path, std::optional<std::string>(""));
  EXPECT_FALSE(s->output_dir);
  EXPECT_EQ(s->civility, "anything");
  // Absent from the text above, so the default remains.
  EXPECT_EQ(s->document_type, "note");
  EXPECT_EQ(parsed(invoicing::invoice_settings_to_json(*s))["logo_path"], Json(""));
}

// Each text here is valid JSON, so a refusal comes from the settings reader and not from the
// parser. The port must be written as an integer: 587.0 and 5.87e2 equal 587 but are refused, and
// 9223372036854775808 is one more than a signed 64-bit integer holds.
TEST(InvoiceSettingsRecord, RefusesMembersOfTheWrongKind) {
  const char* const refused[] = {
      R"({"display_name": null})",
      R"({"invoice_prefix": 5})",
      R"({"smtp_port": "587"})",
      R"({"smtp_port": 587.0})",
      R"({"smtp_port": 5.87e2})",
      R"({"smtp_port": 9223372036854775808})",
      R"({"smtp_port": null})",
      R"({"open_invoice_after_generate": 1})",
      R"({"use_libreoffice": "true"})",
      R"({"logo_path": 3})",
      R"(null)",
      R"("settings")",
      R"([])",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(invoicing::invoice_settings_from_value(parsed(text)).has_value()) << text;
  }
  // The sign is a matter of range, not of kind, so the reader lets it through.
  auto negative = invoicing::invoice_settings_from_value(parsed(R"({"smtp_port": -1})"));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->smtp_port, -1);
}

TEST(InvoiceSettingsRecord, TheStoredTextIsReadStrictly) {
  // Whitespace around the object is accepted; any other surrounding text is not.
  EXPECT_TRUE(invoicing::invoice_settings_from_text("{\"document_type\": \"invoice\"}\n\n\r\n").has_value());
  EXPECT_TRUE(invoicing::invoice_settings_from_text(" \t\n{}").has_value());
  // In turn: a byte order mark, text after the object, a member given twice, an unclosed object
  // and no object at all.
  const char* const refused[] = {
      "\xEF\xBB\xBF{}", "{} x", "{\"document_type\": \"note\", \"document_type\": \"invoice\"}", "{", "",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(invoicing::invoice_settings_from_text(text).has_value()) << text;
  }
  auto twice = invoicing::invoice_settings_from_text("{\"document_type\": \"a\", \"document_type\": \"b\"}");
  ASSERT_FALSE(twice.has_value());
  // The error has to name the repeated member, so that whoever edits the file can find it.
  EXPECT_NE(twice.error().find("document_type"), std::string::npos);
}

TEST(InvoiceSettingsRecord, TheFileTextHasOneMemberPerLineAndReadsBackEqual) {
  const std::string text = invoicing::invoice_settings_file_text(invoicing::default_invoice_settings());
  // 24 members and two brace lines make 26 lines. The text ends at the closing brace, with no
  // final newline, hence 25. A new member changes this count and kMemberOrder together.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);  // 26 lines
  EXPECT_TRUE(text.starts_with("{\n  \"invoice_prefix\": \"\",\n  \"document_type\": \"note\",\n"));
  EXPECT_TRUE(text.ends_with("  \"output_dir\": null,\n  \"use_libreoffice\": false\n}"));
  EXPECT_NE(text.find("\"vat_statement\": \"Exonéré de TVA au titre de l'article"), std::string::npos);

  // Holds what a writer can get wrong: a quote, a backslash and a newline that need escaping, and
  // characters of two and three bytes. The port of -7 also shows that writing and reading back do
  // not apply the save's range check.
  InvoiceSettings odd;
  odd.invoice_prefix = "quote \" backslash \\ line\nfeed é 漢";
  odd.signature_path = "/home/p/signature.png";
  odd.smtp_port = -7;
  odd.use_libreoffice = true;
  for (const std::string& written :
       {invoicing::invoice_settings_file_text(odd), invoicing::invoice_settings_to_json(odd)}) {
    auto back = invoicing::invoice_settings_from_text(written);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, odd);
  }
}

TEST(InvoiceSettingsRecord, ChecksBeforeASaveReportTheFirstFailingRule) {
  // Reduces the outcome to one string, so that accepted and refused cases fit the same table.
  auto check = [](const InvoiceSettings& s) {
    auto r = invoicing::validate_invoice_settings(s);
    return r ? std::string("ok") : r.error().display();
  };
  const std::string port_refused =
      "Validation error: valeur invalide pour smtp_port : doit être entre 1 et 65535, reçu ";
  // 255 characters between blanks, and 256.
  std::string padded_host(257, 'h');
  // Overwrites the two end letters: 257 characters in all but 255 once trimmed. Being accepted
  // shows that the limit applies to the trimmed host.
  padded_host.front() = ' ';
  padded_host.back() = ' ';
  const std::string too_long_host(256, 'h');
  struct Case {
    std::int64_t port;
    std::string host;
    std::string from;
    std::string expected;
  };
  // The cases also fix the order of the checks: port, then host, then sender. An empty host skips
  // the last two, whereas a host of blanks counts as given and is refused. A blank sender counts
  // as absent.
  const Case cases[] = {
      {587, "", "", "ok"},
      {0, "", "", port_refused + "0"},
      {-1, "", "", port_refused + "-1"},
      {65536, "", "", port_refused + "65536"},
      {1, "", "", "ok"},
      {65535, "", "", "ok"},
      // No host: neither the host nor the sender address is checked.
      {587, "", "x", "ok"},
      {587, "   ", "x", "Validation error: valeur invalide pour smtp_host : ne doit pas être vide"},
      {587, padded_host, "", "ok"},
      {587, too_long_host, "", "Validation error: valeur invalide pour smtp_host : longueur maximale 255"},
      {587, "smtp.example.org", "x", "Validation error: [email] format is invalid"},
      {587, "smtp.example.org", " ", "ok"},
      {587, "smtp.example.org", "cabinet@example.org", "ok"},
      // A bad port hides a bad host.
      {0, " ", "x", port_refused + "0"},
  };
  for (const auto& c : cases) {
    InvoiceSettings s;
    s.smtp_port = c.port;
    s.smtp_host = c.host;
    s.smtp_from_email = c.from;
    EXPECT_EQ(check(s), c.expected) << c.port << " " << c.host << " " << c.from;
  }

  // Templates count characters, not bytes; every other member is stored as
  // received.
  InvoiceSettings s;
  // Neither made-up value is refused: these two members are not held to a list of known ones.
  s.document_type = std::string(8, 'x');
  s.smtp_security = std::string(3, 'y');
  s.email_subject_template_multiple = std::string(10000, 'a');
  s.email_body_template_single.clear();
  // 10000 characters but 20000 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 10000; ++i) s.email_body_template_single += "\u00e9";
  EXPECT_EQ(check(s), "ok");
  s.email_body_template_multiple = std::string(10001, 'a');
  EXPECT_EQ(
      check(s),
      "Validation error: valeur invalide pour email_body_template_multiple : longueur maximale 10000, reçu 10001");
  // The body set above is still too long. Getting the subject's message shows that the single
  // subject is checked before the multiple body.
  s.email_subject_template_single = std::string(10001, 'b');
  EXPECT_EQ(
      check(s),
      "Validation error: valeur invalide pour email_subject_template_single : longueur maximale 10000, reçu 10001");

  // A path is read by the system up to its first NUL: one holding it would
  // name another file or folder.
  const std::string with_nul = std::string("/home/p/factures") + '\0' + "/../ailleurs";
  // Pointers to members let one loop apply the same rule to the three optional paths.
  for (auto member : {&InvoiceSettings::logo_path, &InvoiceSettings::signature_path, &InvoiceSettings::output_dir}) {
    InvoiceSettings paths;
    paths.*member = with_nul;
    const std::string refused = check(paths);
    // Only the ending is compared, since it is the part common to the three members.
    EXPECT_TRUE(refused.ends_with(" : ne doit pas contenir le caractère NUL")) << refused;
    paths.*member = "/home/p/factures";
    EXPECT_EQ(check(paths), "ok");
  }
}

}  // namespace
