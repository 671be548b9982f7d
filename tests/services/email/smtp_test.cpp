// The SMTP transport against a real server (aiosmtpd) in each security mode:
// the connection test and a message sent and read back, and each failure
// with its text — wrong password, refused TLS, unknown host, time limit —
// plus the settings' checks made before any connection.
#include "services/email/smtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "support/smtp_peer.h"
#include "util/sha256.h"

namespace {

using namespace tolvarin;
using email::SmtpClient;
using email::SmtpSecurity;
using email::SmtpTransport;
using std::chrono_literals::operator""ms;

const util::SystemTime kSmtpNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2);

SmtpTransport transport_for(const test::SmtpPeer& peer, SmtpSecurity security) {
  SmtpTransport t;
  t.host = peer.options().mode == "none" ? "127.0.0.1" : "localhost";
  t.port = peer.port();
  t.security = security;
  t.username = peer.options().user;
  t.password = peer.options().password;
  t.time_limit = std::chrono::seconds(20);
  if (!peer.certificate().empty()) t.ca_file = peer.certificate().string();
  return t;
}

struct ModeCase {
  const char* mode;
  SmtpSecurity security;
};

class SmtpModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SmtpModes, TestsTheConnectionAndDeliversAMessageReadBackIntact) {
  test::SmtpPeer peer({GetParam().mode});
  SmtpClient client(transport_for(peer, GetParam().security));
  ASSERT_TRUE(client.probe()) << GetParam().mode;

  std::string pdf = "%PDF-1.4 ";
  for (int i = 0; i < 70000; ++i) pdf += static_cast<char>(i % 251);
  auto message = email::assemble_message({"Cabinet Hélène <cabinet@example.test>", "Zoé Lefèvre <zoe@example.test>",
                                          "Votre facture de février — séance n°2", "Bonjour Zoé,\n.\n..ligne",
                                          std::vector<email::Attachment>{{"fact_F-0002.pdf", pdf}}},
                                         kSmtpNow);
  ASSERT_TRUE(message);
  ASSERT_TRUE(client.send(*message));
  ASSERT_EQ(peer.wait_for(1), 1u);
  const auto received = peer.received().front();
  EXPECT_EQ(received.envelope["mail_from"], "cabinet@example.test");
  EXPECT_EQ(received.envelope["rcpt_tos"], nlohmann::json({"zoe@example.test"}));
  EXPECT_EQ(received.envelope["ehlo"], "[127.0.0.1]");
  const auto read = test::SmtpPeer::parse(received.raw);
  EXPECT_EQ(read["headers"]["Subject"], "Votre facture de février — séance n°2");
  EXPECT_EQ(read["headers"]["To"], "Zoé Lefèvre <zoe@example.test>");
  ASSERT_EQ(read["parts"].size(), 4u);
  EXPECT_EQ(read["parts"][2]["text"], "Bonjour Zoé,\n.\n..ligne");  // dots survive the SMTP escaping
  EXPECT_EQ(read["parts"][3]["sha256"], util::sha256_hex(pdf));
}

INSTANTIATE_TEST_SUITE_P(EachSecurityMode, SmtpModes,
                         ::testing::Values(ModeCase{"none", SmtpSecurity::None},
                                           ModeCase{"starttls", SmtpSecurity::Starttls},
                                           ModeCase{"ssl_tls", SmtpSecurity::ImplicitTls}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(SmtpFailures, EachFailureEndsWithTheClientsDescription) {
  test::SmtpPeer plain({"none"});
  test::SmtpPeer starttls({"starttls"});
  struct Case {
    const char* name;
    SmtpTransport transport;
    std::string expected;  // a piece of the failure's text
  };
  auto wrong_password = transport_for(starttls, SmtpSecurity::Starttls);
  wrong_password.password = "pas-le-bon";
  // A TLS mode against a server that offers no TLS at all.
  auto no_starttls = transport_for(plain, SmtpSecurity::Starttls);
  no_starttls.host = "localhost";
  auto no_implicit_tls = transport_for(plain, SmtpSecurity::ImplicitTls);
  no_implicit_tls.host = "localhost";
  // The server's certificate is not trusted without the test's authority.
  auto untrusted = transport_for(starttls, SmtpSecurity::Starttls);
  untrusted.ca_file.reset();
  auto unknown_host = transport_for(plain, SmtpSecurity::None);
  unknown_host.host = "smtp.nowhere.invalid";
  auto closed_port = transport_for(plain, SmtpSecurity::None);
  closed_port.port = 9;
  const Case cases[] = {
      {"wrong password", wrong_password, "Login denied"}, {"no STARTTLS offered", no_starttls, "STARTTLS"},
      {"no implicit TLS", no_implicit_tls, "SSL"},        {"untrusted certificate", untrusted, "certificate"},
      {"unknown host", unknown_host, "resolve host"},     {"closed port", closed_port, "onnect"},
  };
  for (const auto& c : cases) {
    SmtpClient client(c.transport);
    auto probed = client.probe();
    ASSERT_FALSE(probed) << c.name;
    EXPECT_NE(probed.error().find(c.expected), std::string::npos) << c.name << ": " << probed.error();
    EXPECT_EQ(probed.error().find(c.transport.password), std::string::npos) << "the password stays out of texts";
  }
}

TEST(SmtpFailures, AServerThatStallsRunsIntoTheTimeLimit) {
  test::SmtpPeer peer({"none"});
  peer.set_fault("stall");
  auto t = transport_for(peer, SmtpSecurity::None);
  t.time_limit = 600ms;
  SmtpClient client(t);
  auto probed = client.probe();
  ASSERT_FALSE(probed);
  EXPECT_TRUE(client.timed_out());
  EXPECT_NE(probed.error().find("timed out"), std::string::npos) << probed.error();
}

TEST(SmtpFailures, ARefusedRecipientAndADropAfterDataSendNothingTwice) {
  test::SmtpPeer peer({"none"});
  SmtpClient client(transport_for(peer, SmtpSecurity::None));
  auto message =
      email::assemble_message({"cabinet@example.test", "lea@example.test", "Objet", "Texte", std::nullopt}, kSmtpNow);
  ASSERT_TRUE(message);
  peer.set_fault("refuse_rcpt");
  auto refused = client.send(*message);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("550"), std::string::npos) << refused.error();
  peer.set_fault("refuse_rcpt", false);

  peer.set_fault("drop_after_data_once");
  ASSERT_FALSE(client.send(*message));
  // The server kept it; the client reported the failure and did not send it
  // again over a new connection.
  EXPECT_EQ(peer.wait_for(2, 500ms), 1u);
  ASSERT_TRUE(client.send(*message));  // the next message goes through a fresh connection
  EXPECT_EQ(peer.wait_for(2), 2u);
}

// A server that takes the message and holds back its answer. A failure of
// the client — its time limit, or the stop of its sending session from
// another thread — ends the connection at once: the server sees it go while
// it still holds its answer, before the client is even destroyed. A stopped
// client opens no connection any more.
TEST(SmtpFailures, AFailedExchangeEndsItsConnectionWithoutWaitingForTheServer) {
  const struct {
    const char* name;
    bool stop;
    const char* mode;
    SmtpSecurity security;
  } cases[] = {{"time limit", false, "none", SmtpSecurity::None},
               {"stop", true, "none", SmtpSecurity::None},
               {"stop, implicit TLS", true, "ssl_tls", SmtpSecurity::ImplicitTls}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmtpPeer peer({c.mode});
    peer.set_fault("hold_data");
    auto t = transport_for(peer, c.security);
    // Ample for the exchange up to the held answer, on a busy machine too.
    if (!c.stop) t.time_limit = 3000ms;
    auto message =
        email::assemble_message({"cabinet@example.test", "lea@example.test", "Objet", "Texte", std::nullopt}, kSmtpNow);
    ASSERT_TRUE(message);
    const auto session = std::make_shared<email::SendingSession>();
    SmtpClient client(t, session);
    auto sending = std::async(std::launch::async, [&] { return client.send(*message); });
    if (c.stop) {
      ASSERT_EQ(peer.wait_for(1), 1u);
      EXPECT_TRUE(session->stop(std::chrono::seconds(20)));
    }
    const auto sent = sending.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(client.timed_out(), !c.stop) << sent.error();
    EXPECT_EQ(client.stopped(), c.stop) << sent.error();
    EXPECT_EQ(peer.wait_for_cut_off(1), 1u);
    if (c.stop) {
      ASSERT_FALSE(client.send(*message));
      EXPECT_TRUE(client.stopped());
      ASSERT_FALSE(client.probe());
    }
    peer.set_fault("hold_data", false);
    EXPECT_EQ(peer.received().size(), 1u);
  }
}

TEST(SmtpSettings, ChecksConfigurationAndBuildsTheTransportInTheirOrder) {
  invoicing::InvoiceSettings s;
  s.smtp_host = " smtp.example.test ";
  s.smtp_username = "cabinet";
  s.smtp_password = "secret";
  s.smtp_from_email = "cabinet@example.test";
  EXPECT_TRUE(email::is_smtp_configured(s));
  for (auto blank : {&invoicing::InvoiceSettings::smtp_host, &invoicing::InvoiceSettings::smtp_username,
                     &invoicing::InvoiceSettings::smtp_password, &invoicing::InvoiceSettings::smtp_from_email}) {
    auto copy = s;
    copy.*blank = " \t";
    EXPECT_FALSE(email::is_smtp_configured(copy));
  }

  struct Case {
    std::string security;
    std::string host;
    std::int64_t port;
    std::string error;  // empty: built
    SmtpSecurity mode = SmtpSecurity::Starttls;
  };
  const Case cases[] = {
      {"none", "smtp.example.test", 25, "", SmtpSecurity::None},
      {"ssl_tls", "smtp.example.test", 465, "", SmtpSecurity::ImplicitTls},
      {"SSL_TLS", "smtp.example.test", 587, "", SmtpSecurity::Starttls},
      {"", "smtp.example.test", 587, "", SmtpSecurity::Starttls},
      {"starttls", "smtp.example.test", 65535, "", SmtpSecurity::Starttls},
      {"starttls", "smtp.example.test", 0, "", SmtpSecurity::Starttls},
      {"starttls", "smtp.example.test", 65536, "Validation error: [smtp_port] invalid_smtp_port"},
      {"none", " smtp.example.test ", 25, "", SmtpSecurity::None},  // used with its blanks; fails on connecting
      {"starttls", "smtp example", 587, "Internal error: [smtp_starttls_init] invalid DNS name"},
      {"ssl_tls", "smtp example", 70000, "Internal error: [smtp_relay_init] invalid DNS name"},
  };
  for (const auto& c : cases) {
    auto copy = s;
    copy.smtp_security = c.security;
    copy.smtp_host = c.host;
    copy.smtp_port = c.port;
    auto built = email::build_smtp_transport(copy);
    if (!c.error.empty()) {
      ASSERT_FALSE(built) << c.security << " " << c.host;
      EXPECT_EQ(built.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(built) << c.security << " " << c.host << ": " << built.error().display();
    EXPECT_EQ(built->security, c.mode) << c.security;
    EXPECT_EQ(built->host, c.host);
    EXPECT_EQ(built->port, static_cast<std::uint16_t>(c.port));
  }
}

}  // namespace
