#pragma once
// The practitioner's SMTP server: whether it is configured, the transport
// its settings describe, and a client that speaks to it over libcurl.
//
// Every transport authenticates with PLAIN or LOGIN (never a challenge
// mechanism, and never silently without authentication: a server that does
// not accept our credentials through one of them fails the exchange before
// any message text is sent), introduces itself as [127.0.0.1], verifies the
// server's certificate for the host in both TLS modes and requires the
// STARTTLS upgrade in its mode. The password stays in memory only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "services/email/message.h"
#include "services/email/sending.h"
#include "services/invoicing/invoice_settings.h"
#include "util/command_error.h"

namespace tolvarin::email {

enum class SmtpSecurity : std::uint8_t { None, Starttls, ImplicitTls };

struct SmtpTransport {
  std::string host;  // as stored, not trimmed
  std::uint16_t port = 587;
  SmtpSecurity security = SmtpSecurity::Starttls;
  std::string username;
  std::string password;
  // The whole exchange of one operation (connection, TLS, authentication,
  // transfer).
  std::chrono::milliseconds time_limit{60'000};
  // A certificate file trusted instead of the system's store
  // (TOLVARIN_SMTP_CA_FILE; the tests' own throw-away authority).
  std::optional<std::string> ca_file;

  bool operator==(const SmtpTransport&) const = default;
};

// Host, user name, password and sender each non-blank after trimming.
[[nodiscard]] bool is_smtp_configured(const invoicing::InvoiceSettings& settings);

// The refusal of every sending road when is_smtp_configured is false:
// ValidationError "[smtp] smtp_not_configured" (the interface recognises it).
[[nodiscard]] CommandError smtp_not_configured();

// The transport of the settings, built and not connected. Errors, in this
// order: a TLS mode whose host is no valid server name (Internal
// smtp_relay_init for "ssl_tls", smtp_starttls_init for the other TLS mode),
// then a port above 65535 (ValidationError [smtp_port] invalid_smtp_port).
[[nodiscard]] CommandResult<SmtpTransport> build_smtp_transport(const invoicing::InvoiceSettings& settings);

// One client of one server: messages sent through the same client reuse its
// connection while the server keeps it open. Not shared between threads.
//
// A failed exchange ends its connection at once, without a word more to the
// server: its state is unknown (a server that holds back its answer may
// hold it for minutes), and nothing of the exchange is kept waiting for it.
// The next operation opens a new one.
class SmtpClient {
 public:
  // With a sending session, the session's stop cuts the client's transfer
  // off (from any thread) and no new connection opens afterwards.
  explicit SmtpClient(SmtpTransport transport, std::shared_ptr<SendingSession> session = nullptr);
  ~SmtpClient();  // says QUIT on an open connection
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  const SmtpTransport& transport() const { return transport_; }

  // Connects when needed, authenticates, sends NOOP. The error is the
  // client's description of what failed.
  [[nodiscard]] std::expected<void, std::string> probe();

  // Sends one message; a failure is never retried here, so a message the
  // server may have taken is not sent twice.
  [[nodiscard]] std::expected<void, std::string> send(const OutgoingMessage& message);

  // Whether the last failure was the time limit running out.
  bool timed_out() const { return timed_out_; }
  // Whether the last failure was the sending session's stop.
  bool stopped() const { return stopped_; }

 private:
  struct Handle;
  // Runs the prepared exchange; a failure ends the connection.
  [[nodiscard]] std::expected<void, std::string> perform();

  SmtpTransport transport_;
  std::unique_ptr<Handle> handle_;
  SendingSession::Cutoff cutoff_;
  bool timed_out_ = false;
  bool stopped_ = false;
};

}  // namespace tolvarin::email
