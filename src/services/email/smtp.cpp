#include "services/email/smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/secret.h"
#include "util/unicode_text.h"

namespace tolvarin::email {
namespace {

bool is_blank_text(std::string_view s) { return util::trim_white_space(s).empty(); }

bool ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// What a TLS connection can check a certificate against: an IP address or a
// DNS name of letters, digits, hyphens and underscores.
bool valid_server_name(const std::string& host) {
  if (host.empty()) return false;
  if (ip_literal(host)) return true;
  if (host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const auto label = std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return dot == std::string::npos && start > 0;  // one trailing dot is allowed
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> ca_file_from_environment() {
  const char* file = std::getenv("TOLVARIN_SMTP_CA_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

std::string server_url(const SmtpTransport& t) {
  std::string host = t.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The path is the name the client greets with (EHLO [127.0.0.1]), never
  // the machine's own name.
  return std::string(t.security == SmtpSecurity::ImplicitTls ? "smtps://" : "smtp://") + host + ":" +
         std::to_string(t.port) + "/%5B127.0.0.1%5D";
}

}  // namespace

bool is_smtp_configured(const invoicing::InvoiceSettings& s) {
  return !is_blank_text(s.smtp_host) && !is_blank_text(s.smtp_username) && !is_blank_text(s.smtp_password) &&
         !is_blank_text(s.smtp_from_email);
}

CommandError smtp_not_configured() { return CommandError::validation("smtp", "smtp_not_configured"); }

CommandResult<SmtpTransport> build_smtp_transport(const invoicing::InvoiceSettings& s) {
  SmtpTransport t;
  t.host = s.smtp_host;
  t.username = s.smtp_username;
  t.password = s.smtp_password;
  if (s.smtp_security == "none") {
    t.security = SmtpSecurity::None;
  } else if (s.smtp_security == "ssl_tls") {
    t.security = SmtpSecurity::ImplicitTls;
  } else {
    t.security = SmtpSecurity::Starttls;
  }
  if (t.security != SmtpSecurity::None && !valid_server_name(t.host)) {
    return std::unexpected(CommandError::internal(
        t.security == SmtpSecurity::ImplicitTls ? "smtp_relay_init" : "smtp_starttls_init", "invalid DNS name"));
  }
  if (static_cast<std::uint64_t>(s.smtp_port) > 65535) {
    return std::unexpected(CommandError::validation("smtp_port", "invalid_smtp_port"));
  }
  t.port = static_cast<std::uint16_t>(s.smtp_port);
  t.ca_file = ca_file_from_environment();
  return t;
}

struct SmtpClient::Handle {
  CURL* curl = nullptr;
  curl_slist* recipients = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string last_reply;
  bool authenticated = false;
  bool refused_without_authentication = false;
  std::string_view upload;
  std::size_t offset = 0;
  // The client's open connections, so that they can be ended from outside
  // libcurl: sockets are opened and closed through the callbacks below,
  // under this lock, so a socket shut down here is always still the
  // client's own.
  std::mutex sockets_mutex;
  std::vector<curl_socket_t> sockets;
  // Set for good by the session's stop: every connection is cut and no
  // new one opens.
  std::atomic<bool> cut{false};

  ~Handle() { close(); }

  // Ends the transfer handle, its connection cache with it.
  void close() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = nullptr;
    if (recipients != nullptr) curl_slist_free_all(recipients);
    recipients = nullptr;
  }

  // Shuts every connection down: whatever waits on one (an answer, room to
  // send, the reply to QUIT) ends at once.
  void cut_connections(bool for_good) {
    std::lock_guard lock(sockets_mutex);
    if (for_good) cut = true;
    for (const curl_socket_t fd : sockets) ::shutdown(fd, SHUT_RDWR);
  }

  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Handle*>(user);
    std::lock_guard lock(self->sockets_mutex);
    if (self->cut) return CURL_SOCKET_BAD;
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) self->sockets.push_back(fd);
    return fd;
  }

  static int close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Handle*>(user);
    std::lock_guard lock(self->sockets_mutex);
    std::erase(self->sockets, fd);
    return ::close(fd);
  }

  // Asked every second at most while the transfer runs, and while it waits
  // for an answer: a cut transfer ends there even before its socket says so.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Handle*>(user)->cut ? 1 : 0;
  }

  // Every reply line of the server passes here (libcurl hands SMTP replies
  // to the header callback). A new connection begins with its greeting;
  // authentication succeeded once 235 came; a server that is about to take
  // the message text (354) from a client that never authenticated is cut
  // off before it gets a byte of it.
  static std::size_t on_reply(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    self->last_reply = std::string(line);
    if (line.starts_with("220")) self->authenticated = false;
    if (line.starts_with("235")) self->authenticated = true;
    if (line.starts_with("354") && !self->authenticated) {
      self->refused_without_authentication = true;
      return 0;
    }
    return n;
  }

  static std::size_t on_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const std::size_t n = std::min(size * count, self->upload.size() - self->offset);
    std::memcpy(buffer, self->upload.data() + self->offset, n);
    self->offset += n;
    return n;
  }

  // The transfer handle of `t`, made when there is none (at first use, and
  // after a failure ended the last one).
  CURL* open(const SmtpTransport& t) {
    if (curl != nullptr) return curl;
    CURL* c = curl_easy_init();
    curl = c;
    if (c == nullptr) return nullptr;
    curl_easy_setopt(c, CURLOPT_URL, server_url(t).c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(
        c, CURLOPT_USE_SSL,
        t.security == SmtpSecurity::Starttls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (t.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, t.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, t.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, t.password.c_str());
    // PLAIN, else LOGIN: never a mechanism the practitioner did not expect.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t.time_limit.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.time_limit.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::on_reply);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::on_body);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Handle::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, this);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Handle::open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Handle::close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Handle::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    return c;
  }
};

namespace {
constexpr std::string_view kNoPlainOrLogin = "the server does not accept PLAIN or LOGIN authentication";
constexpr std::string_view kStopped = "the transfer was stopped";
constexpr std::string_view kNoClient = "the SMTP client could not be created";
}  // namespace

SmtpClient::SmtpClient(SmtpTransport transport, std::shared_ptr<SendingSession> session)
    : transport_(std::move(transport)), handle_(std::make_unique<Handle>()) {
  if (session) {
    cutoff_ = SendingSession::on_stop(session, [h = handle_.get()] { h->cut_connections(true); });
  }
}

SmtpClient::~SmtpClient() {
  // Ended while the session can still cut it (a QUIT left unanswered), and
  // only then out of the session's reach.
  handle_->close();
  cutoff_ = {};
  handle_.reset();
  util::secure_wipe(transport_.password);
}

namespace {

std::string describe_failure(CURLcode code, const char* error_buffer, const std::string& last_reply) {
  std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  const bool server_spoke = code != CURLE_COULDNT_RESOLVE_HOST && code != CURLE_COULDNT_CONNECT &&
                            code != CURLE_OPERATION_TIMEDOUT && code != CURLE_URL_MALFORMAT;
  if (server_spoke && !last_reply.empty()) text += " (server: " + last_reply + ")";
  return text;
}

}  // namespace

std::expected<void, std::string> SmtpClient::perform() {
  Handle& h = *handle_;
  const CURLcode code = h.cut ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(h.curl);
  if (code == CURLE_OK) return {};
  stopped_ = h.cut;
  timed_out_ = !stopped_ && code == CURLE_OPERATION_TIMEDOUT;
  std::string text = stopped_                           ? std::string(kStopped)
                     : h.refused_without_authentication ? std::string(kNoPlainOrLogin)
                                                        : describe_failure(code, h.error, h.last_reply);
  // Nothing of a failed exchange waits for the server: its connection ends
  // here, unanswered, with the handle that holds the password and what was
  // being sent.
  h.cut_connections(false);
  h.close();
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> SmtpClient::probe() {
  Handle& h = *handle_;
  timed_out_ = false;
  stopped_ = false;
  if (h.open(transport_) == nullptr) return std::unexpected(std::string(kNoClient));
  h.error[0] = '\0';
  h.last_reply.clear();
  h.refused_without_authentication = false;
  curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h.curl, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, "NOOP");
  auto done = perform();
  if (h.curl != nullptr) curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (!done) return done;
  if (!h.authenticated) return std::unexpected(std::string(kNoPlainOrLogin));
  return {};
}

std::expected<void, std::string> SmtpClient::send(const OutgoingMessage& message) {
  Handle& h = *handle_;
  timed_out_ = false;
  stopped_ = false;
  if (h.open(transport_) == nullptr) return std::unexpected(std::string(kNoClient));
  h.error[0] = '\0';
  h.last_reply.clear();
  h.refused_without_authentication = false;
  h.upload = message.data;
  h.offset = 0;
  if (h.recipients != nullptr) curl_slist_free_all(h.recipients);
  h.recipients = curl_slist_append(nullptr, ("<" + message.recipient + ">").c_str());
  const std::string sender = "<" + message.sender + ">";
  curl_easy_setopt(h.curl, CURLOPT_MAIL_FROM, sender.c_str());
  curl_easy_setopt(h.curl, CURLOPT_MAIL_RCPT, h.recipients);
  curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.data.size()));
  auto done = perform();
  h.upload = {};
  return done;
}

}  // namespace tolvarin::email
