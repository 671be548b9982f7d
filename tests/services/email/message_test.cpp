// Messages as they leave: mailboxes and their refusals, the body's plain and
// HTML parts, and whole messages read back by Python's email package —
// French accents in the subject and the display names, a line break in a
// value that must not add a header, and a PDF attachment byte for byte.
#include "services/email/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/smtp_peer.h"
#include "util/sha256.h"

namespace {

using namespace tolvarin;
using email::assemble_message;
using email::parse_mailbox;

// Checks the way from mailbox texts, subject, body and optional attachment to a finished message.
// The mailbox parser and the body splitter are first tried alone, then assemble_message runs them
// together and its output is parsed again, so the assertions look at what a reader would see
// rather than at the raw encoding. The time is passed in, which makes the Date header predictable.
const util::SystemTime kMessageNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + std::chrono::hours(9);

TEST(MailboxParsing, AcceptsBareAddressesAndDisplayNamesAndNamesEachRefusal) {
  struct Case {
    std::string text;
    std::string name;
    std::string address;  // empty: refused with `name` as the reason
  };
  // Quotes around a display name are removed, and they let it hold a comma. A line break is
  // refused even after an address that is complete by itself.
  const Case cases[] = {
      {"lea.martin@example.test", "", "lea.martin@example.test"},
      {"Léa Martin <lea@example.test>", "Léa Martin", "lea@example.test"},
      {"\"Martin, Léa\" <lea@example.test>", "Martin, Léa", "lea@example.test"},
      {"  lea@example.test ", "", "lea@example.test"},
      {"lea@", "Missing domain or user", ""},
      {"@example.test", "Missing domain or user", ""},
      {"no-at-sign", "Missing domain or user", ""},
      {"Léa <lea@example.test", "Unbalanced angle bracket", ""},
      {"Léa lea@example.test>", "Unbalanced angle bracket", ""},
      {"lé..a@example.test", "Invalid email user", ""},
      {"lea@exa mple.test", "Invalid input", ""},
      {"lea@-example.test", "Invalid email domain", ""},
      {"lea@example..test", "Invalid email domain", ""},
      {"lea@example.test\r\nBcc: x@evil.test", "Invalid input", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mailbox(c.text);
    if (c.address.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.name) << c.text;
    } else {
      // The streamed error() is evaluated only when the assertion fails, that is, when there is an
      // error to read.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->display_name, c.name) << c.text;
      EXPECT_EQ(parsed->address, c.address) << c.text;
    }
  }
}

TEST(EmailBody, IsHtmlWhenBothAngleBracketsAppearAnywhere) {
  struct Case {
    std::string body;
    std::string plain;
    bool html;
  };
  // Tag stripping works by brackets alone: in the second case the lone '>' is dropped and
  // everything from '<' on is lost, which leaves two spaces after 40. Without both brackets the
  // body stays as it is, entities included.
  const Case cases[] = {
      {"<p>Bonjour&nbsp;Léa</p>", "Bonjour Léa", true},
      {"entre 40 > et < 60", "entre 40  et ", true},  // a lone '>' then a lone '<'
      {"moins de 3 < 4", "moins de 3 < 4", false},
      {"&lt;b&gt;", "&lt;b&gt;", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const auto parts = email::build_email_body(c.body);
    EXPECT_EQ(parts.plain, c.plain) << c.body;
    EXPECT_EQ(parts.html.has_value(), c.html) << c.body;
    if (c.html) {
      // The HTML part is the body unchanged; only the plain part is derived.
      EXPECT_EQ(*parts.html, c.body);
    }
  }
}

TEST(MessageAssembly, AnInvoiceMessageReadsBackIntactWithAccentsHtmlAndItsPdf) {
  std::string pdf = "%PDF-1.4\n";
  // 37 is odd and so shares no factor with 256: any 256 consecutive values of i give each byte
  // once, zero bytes and line breaks included.
  for (int i = 0; i < 5000; ++i) pdf += static_cast<char>(i * 37 % 256);  // every byte value
  // Both accented and too long for one header line, so it has to be encoded and folded and still
  // read back as the same text.
  const std::string subject = "Facture de séance — mars 2026 : « Léa » Müller-Ødegård, très longue ligne pour plier";
  const std::string body = "<p>Bonjour Léa,</p>\n<p>Votre facture est jointe. Montant&nbsp;: 60 €</p>";
  auto message = assemble_message({"Cabinet Dürr <cabinet@example.test>", "Léa Martin <lea@example.test>", subject,
                                   body, std::vector<email::Attachment>{{"F-2026-0001.pdf", pdf}}},
                                  kMessageNow);
  ASSERT_TRUE(message) << message.error().message();
  // Sender and recipient are bare addresses here; the display names appear only in the From and To
  // headers.
  EXPECT_EQ(message->sender, "cabinet@example.test");
  EXPECT_EQ(message->recipient, "lea@example.test");
  // Looks at everything before the first blank line. Were there none, find() would give npos and
  // the whole message would be checked.
  for (char c : message->data.substr(0, message->data.find("\r\n\r\n"))) {
    ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "headers are ASCII";
  }

  const nlohmann::json read = test::SmtpPeer::parse(message->data);
  ASSERT_FALSE(read.is_discarded());
  EXPECT_EQ(read["headers"]["Subject"], subject);
  EXPECT_EQ(read["headers"]["From"], "Cabinet Dürr <cabinet@example.test>");
  EXPECT_EQ(read["headers"]["To"], "Léa Martin <lea@example.test>");
  EXPECT_EQ(read["headers"]["Date"], "Mon, 02 Mar 2026 09:00:00 +0000");
  EXPECT_EQ(read["headers"]["MIME-Version"], "1.0");
  EXPECT_EQ(read["content_type"], "multipart/mixed");
  EXPECT_EQ(read["defects"], nlohmann::json::array());
  const nlohmann::json& parts = read["parts"];
  // The containers are counted too: index 0 is left to the outer multipart/mixed, followed by the
  // alternative container, its plain and HTML texts, and the PDF.
  ASSERT_EQ(parts.size(), 5u) << parts.dump();
  EXPECT_EQ(parts[1]["container"], "multipart/alternative");
  EXPECT_EQ(parts[2]["type"], "text/plain");
  // Tags are gone and the entity is decoded, while the line break between the paragraphs stays.
  EXPECT_EQ(parts[2]["text"], "Bonjour Léa,\nVotre facture est jointe. Montant : 60 €");
  EXPECT_EQ(parts[3]["type"], "text/html");
  EXPECT_EQ(parts[3]["text"], "<p>Bonjour Léa,</p>\n<p>Votre facture est jointe. Montant&nbsp;: 60 €</p>");
  EXPECT_EQ(parts[4]["type"], "application/pdf");
  EXPECT_EQ(parts[4]["disposition"], "attachment");
  EXPECT_EQ(parts[4]["filename"], "F-2026-0001.pdf");
  // Size and hash together show that the attachment survived its transfer encoding without a
  // changed byte.
  EXPECT_EQ(parts[4]["size"], pdf.size());
  EXPECT_EQ(parts[4]["sha256"], util::sha256_hex(pdf));
}

TEST(MessageAssembly, LineBreaksInValuesNeverAddAHeader) {
  auto message = assemble_message({"cabinet@example.test", "\"Léa\r\nBcc: spy@evil.test\" <lea@example.test>",
                                   "Objet\r\nBcc: spy@evil.test", "Texte seul", std::nullopt},
                                  kMessageNow);
  // The recipient text with a line break is refused outright.
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().display(), "Validation error: invalid recipient email: Invalid input");

  // With valid mailboxes a line break in the subject is not refused but flattened: each CR and
  // each LF becomes one space, so "\r\n" leaves two spaces and the later "\n" one.
  message = assemble_message({"cabinet@example.test", "lea@example.test", "Objet\r\nBcc: spy@evil.test\nX-Other: 1",
                              "Texte seul", std::nullopt},
                             kMessageNow);
  ASSERT_TRUE(message);
  const nlohmann::json read = test::SmtpPeer::parse(message->data);
  // The full list of names is compared, so an extra Bcc or X-Other header would fail here.
  EXPECT_EQ(read["header_names"], nlohmann::json({"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"}));
  EXPECT_EQ(read["headers"]["Subject"], "Objet  Bcc: spy@evil.test X-Other: 1");
  // Without an attachment there is no mixed container: the alternative one is outermost, and a
  // body without HTML puts a single text part in it, making two entries.
  EXPECT_EQ(read["content_type"], "multipart/alternative");
  ASSERT_EQ(read["parts"].size(), 2u);
  EXPECT_EQ(read["parts"][1]["text"], "Texte seul");
}

// Both addresses are faulty, so the error shows which is parsed first.
TEST(MessageAssembly, RefusesAFaultySenderBeforeTheRecipient) {
  auto message = assemble_message({"cabinet@", "lea@", "Objet", "Texte", std::nullopt}, kMessageNow);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().kind(), CommandError::Kind::ValidationError);
  EXPECT_EQ(message.error().message(), "invalid from email: Missing domain or user");
}

// The name falls back to invoice.pdf when the last component is not valid UTF-8 or when the path
// ends in a slash and has none.
TEST(MessageAssembly, NamesAnInvoiceFileByItsLastComponent) {
  EXPECT_EQ(email::attachment_name("/home/x/invoices/2026/03/F-2026-0001.pdf"), "F-2026-0001.pdf");
  EXPECT_EQ(email::attachment_name(std::string("/tmp/\xff\xfe.pdf")), "invoice.pdf");
  EXPECT_EQ(email::attachment_name("/tmp/"), "invoice.pdf");
}

}  // namespace
