// The portal client's pure parts: addresses, the address join, the upload
// form, and how failures read; and what a refusal from the portal carries.
#include "services/patient_portal/client.h"

#include <gtest/gtest.h>

#include "services/auth_http/account_fixture.h"
#include "standins/portal_standin.h"
#include "util/search_text.h"

using namespace tolvarin;
using namespace tolvarin::patient_portal;

TEST(PortalClient, AddressesDropEveryTrailingSlashAndKeepTheIdOneSegment) {
  for (const char* base : {"http://h:1", "http://h:1/", "http://h:1//"}) {
    EXPECT_EQ(portal_url(base, "/patient-portal/admin/invoices"), "http://h:1/patient-portal/admin/invoices") << base;
  }
  EXPECT_EQ(path_segment("pp-1_a.b~Z9"), "pp-1_a.b~Z9");
  // The slash becomes %2F, so an id such as "../x" stays inside its segment instead of climbing
  // the path. Escaping works on UTF-8 bytes, not characters: é is two bytes and gives %C3%A9.
  EXPECT_EQ(path_segment("../x?y#z é"), "..%2Fx%3Fy%23z%20%C3%A9");
  EXPECT_EQ(path_segment(""), "");
}

TEST(PortalClient, JoinAddressKeepsThePartsThatCount) {
  using O = std::optional<std::string>;
  const struct {
    O number, type, street, joined;
  } cases[] = {
      {"12", "rue", "des Lilas", "12 rue des Lilas"}, {std::nullopt, " \t", "Grande Rue", "Grande Rue"},
      {" 3 ", std::nullopt, "bis", " 3  bis"},  // each part exactly as stored
      {std::nullopt, "", "\u00a0", std::nullopt},     {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // A part that is absent or blank, a no-break space included, is dropped, and the rest are joined
  // by one space without trimming. Hence " 3 " and "bis" give two spaces between them, and an
  // address with no part left is nullopt rather than an empty string.
  for (const auto& c : cases) EXPECT_EQ(join_address(c.number, c.type, c.street), c.joined);
}

TEST(PortalClient, FailuresReadAsTheInterfaceExpects) {
  using A = auth_http::AuthHttpError;
  const struct {
    A token_failure;
    PortalError portal;
    std::string display;
  } cases[] = {
      {A::network("refused"), PortalError::network("refused"), "network error: refused"},
      {A::unauthorized(), PortalError::unauthorized(), "unauthorized"},
      {A::status_on("http://h/oauth/desktop/refresh", 500),
       PortalError::http("status 500 on http://h/oauth/desktop/refresh"),
       "http error: status 500 on http://h/oauth/desktop/refresh"},
      {A::decode("bad body"), PortalError::http("bad body"), "http error: bad body"},
  };
  for (const auto& c : cases) {
    // Network and unauthorized failures keep their kind, while a bad status and an undecodable
    // body both end up as the http kind with their text unchanged.
    EXPECT_EQ(portal_error_from_token_failure(c.token_failure), c.portal);
    EXPECT_EQ(c.portal.display(), c.display);
  }
  // Unauthorized keeps a kind of its own in the command's answer, whereas an oversized file is
  // reported as Internal.
  EXPECT_EQ(portal_error_to_command_error("push_portal_appointments", PortalError::unauthorized()).to_json(),
            nlohmann::ordered_json({{"Unauthorized", "[push_portal_appointments] unauthorized"}}));
  EXPECT_EQ(portal_error_to_command_error("deposit_one_invoice", PortalError::file_too_large()).to_json(),
            nlohmann::ordered_json({{"Internal", "[deposit_one_invoice] invoice file too large (max 10 MB)"}}));
}

TEST(PortalClient, UploadFormCarriesTheBytesAndOnlyThePresentOptionalParts) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at 9 bytes instead of 11. The line break followed by dashes resembles the start of
  // a delimiter and must pass through as content.
  const std::string pdf("%PDF\r\n--b\0x", 11);
  // An empty phone is present and must be sent, while the three nullopt fields must leave no part
  // at all: the file and ten texts make eleven parts.
  InvoiceUpload fields{.desktop_patient_id = "u",
                       .first_name = "Ana",
                       .last_name = "Roy",
                       .email = " a@b ",
                       .patient_since = "2024-05-03",
                       .ref = "F-1",
                       .amount_cents = 6000,
                       .session_date = "2026-03-02",
                       .phone = "",
                       .birth_date = std::nullopt,
                       .address = std::nullopt,
                       .city = "Lyon",
                       .postal_code = std::nullopt};
  const std::string boundary = "----tolvarin-0123456789abcdef";
  auto parts = standins::multipart_parts("multipart/form-data; boundary=" + boundary,
                                         invoice_upload_form(boundary, pdf, fields));
  ASSERT_TRUE(parts);
  std::vector<std::string> names;
  for (const auto& [headers, content] : *parts) names.push_back(headers.at("content-disposition"));
  // The comparison fixes the order as well as the names, and the indices below depend on it: 0 is
  // the file, 4 the email, 7 the amount, 9 the phone.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "form-data; name=\"file\"; filename=\"invoice.pdf\"", "form-data; name=\"desktopPatientId\"",
                       "form-data; name=\"firstName\"", "form-data; name=\"lastName\"", "form-data; name=\"email\"",
                       "form-data; name=\"patientSince\"", "form-data; name=\"ref\"", "form-data; name=\"amountCents\"",
                       "form-data; name=\"sessionDate\"", "form-data; name=\"phone\"", "form-data; name=\"city\""}));
  EXPECT_EQ((*parts)[0].second, pdf);
  EXPECT_EQ((*parts)[0].first.at("content-type"), "application/pdf");
  EXPECT_EQ((*parts)[4].second, " a@b ");
  EXPECT_EQ((*parts)[7].second, "6000");
  EXPECT_EQ((*parts)[9].second, "");
}

// A refusal whose body is megabytes of page: the error, and the command's
// answer made of it, carry a few kilobytes of its head and its full length.
using PortalRefusal = test::AccountFixture;
TEST_F(PortalRefusal, AHugeBodyIsCutToAFewKilobytesWithItsLength) {
  sign_in();
  // One byte, then three-byte characters: the cut falls inside one of them.
  std::string page = "<";
  for (int i = 0; i < 2 * 1024 * 1024; ++i) page += "\u20ac";
  const std::string length = std::to_string(page.size());
  standin_.server().script({standins::Reply{.status = 404,
                                            .body = page,
                                            .content_type = "text/html",
                                            .path = "/patient-portal/admin/patients/pp-1/magic-link"}});
  const PortalClient client(*account().client(), standin_.base_url());
  auto refused = client.regenerate_magic_link("pp-1");
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().display();
  // The bound leaves room for the text around the excerpt: 27 bytes of prefix up to the "<" and 19
  // bytes from the ellipsis to the closing bracket.
  EXPECT_LE(text.size(), 4200u);
  EXPECT_TRUE(text.starts_with("http error: status 404 \u2014 <\u20ac\u20ac")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\u20ac\u2026 (" + length + " bytes)")) << text.substr(text.size() - 40);
  // Fails if the cut leaves one or two bytes of a three-byte character behind.
  EXPECT_TRUE(util::is_valid_utf8(text));
  // The JSON library's dump throws on invalid UTF-8 by default, so a badly cut excerpt would break
  // the command's answer too.
  const std::string answered = portal_error_to_command_error("regenerate_magic_link", refused.error()).to_json().dump();
  EXPECT_LE(answered.size(), 4300u);
  EXPECT_NE(answered.find(length + " bytes"), std::string::npos);
}
