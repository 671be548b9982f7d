/*
 * Runs a Python SMTP server as a child process and exchanges everything with it through files in a
 * temporary folder. The server reports its port in a file, leaves each message in "spool", and is
 * given faults as flag files in "control". The constructor returns once the port is known or the
 * wait has run out; the test then polls the spool, and the destructor ends the server. Helpers
 * make a certificate, parse a message and write invoice settings that point at the peer.
 */
#include "support/smtp_peer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "services/invoicing/invoice_settings.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tolvarin::test {
namespace fs = std::filesystem;
namespace {

const fs::path kScripts = fs::path(TOLVARIN_SOURCE_DIR) / "tests" / "standins" / "smtp";

// Inside single quotes the shell treats all characters as plain except the quote itself, so that
// one closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Returns what the command prints to standard output. The exit status is dropped, and a command
// that can't be started gives "".
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

fs::path make_test_certificate(const fs::path& folder) {
  const fs::path cert = folder / "cert.pem";
  const fs::path key = folder / "key.pem";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2 -keyout " +
      shell_quote(key.string()) + " -out " + shell_quote(cert.string()) + " 2>/dev/null");
  return cert;
}

SmtpPeer::SmtpPeer(Options options) : options_(std::move(options)) {
  fs::create_directories(dir_ / "spool");
  fs::create_directories(dir_ / "control");
  if (options_.mode != "none") certificate_ = make_test_certificate(dir_.path());
  const fs::path port_file = dir_ / "port";
  std::vector<std::string> args{"/usr/bin/python3", (kScripts / "smtp_peer.py").string(),
                                "--mode",           options_.mode,
                                "--spool",          (dir_ / "spool").string(),
                                "--control",        (dir_ / "control").string(),
                                "--user",           options_.user,
                                "--password",       options_.password,
                                "--port-file",      port_file.string()};
  if (!certificate_.empty()) {
    args.insert(args.end(), {"--cert", certificate_.string(), "--key", (dir_ / "key.pem").string()});
  }
  pid_ = ::fork();
  // If the exec fails, the child leaves with 127 through _exit, without running the test program's
  // exit handlers. The parent notices only by the port file that never appears.
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Up to 400 waits of 25 ms, about 10 seconds, ending as soon as the file exists.
  for (int i = 0; i < 400 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!fs::exists(port_file)) {
    ADD_FAILURE() << "the SMTP peer did not start (python3-aiosmtpd: scripts/setup --tests)";
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

SmtpPeer::~SmtpPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Gives the server about 2 seconds (200 times 10 ms) to end after SIGTERM before it is killed.
    // Either way it is reaped, so no zombie stays behind.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

// The presence of the file is the switch. Clearing a fault that was not set is no error, as the
// error code is ignored.
void SmtpPeer::set_fault(const std::string& name, bool on) {
  const fs::path flag = dir_ / "control" / name;
  if (on) {
    write_file(flag, "1");
  } else {
    std::error_code ec;
    fs::remove(flag, ec);
  }
}

// Reads 0001, 0002 and so on, and stops at the first number without a .json file, so numbering
// must have no gaps. A message's .eml has to be in place before its .json appears.
std::vector<SmtpPeer::Received> SmtpPeer::received() const {
  std::vector<Received> out;
  for (int n = 1;; ++n) {
    char base[16];
    std::snprintf(base, sizeof base, "%04d", n);
    const fs::path json = dir_ / "spool" / (std::string(base) + ".json");
    if (!fs::exists(json)) break;
    out.push_back({read_file(dir_ / "spool" / (std::string(base) + ".eml")), nlohmann::json::parse(read_file(json))});
  }
  return out;
}

// Returns the count last seen, which is below `n` when the limit ran out and may be above it; the
// caller has to compare.
std::size_t SmtpPeer::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t seen = received().size();
  while (seen < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = received().size();
  }
  return seen;
}

// Counts the .cut files in the spool. A folder that can't be read ends the count instead of
// throwing.
std::size_t SmtpPeer::cut_off() const {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_ / "spool", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".cut") ++n;
  }
  return n;
}

std::size_t SmtpPeer::wait_for_cut_off(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t seen = cut_off();
  while (seen < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = cut_off();
  }
  return seen;
}

// The last argument turns off exceptions: output that is not JSON gives a discarded value, which
// the caller can test with is_discarded().
nlohmann::json SmtpPeer::parse(const std::string& raw) {
  TempDir dir;
  write_file(dir / "m.eml", raw);
  const std::string out = run("/usr/bin/python3 " + shell_quote((kScripts / "parse_message.py").string()) + " " +
                              shell_quote((dir / "m.eml").string()));
  return nlohmann::json::parse(out, nullptr, false);
}

// Starts from the program's default settings, so fields not named here keep their defaults.
// `overrides` is applied last and can replace any of them, the peer's address included.
void write_invoice_settings(const fs::path& app_data, const SmtpPeer& peer, const nlohmann::ordered_json& overrides) {
  nlohmann::ordered_json s = json::encode(invoicing::default_invoice_settings());
  s["smtp_host"] = "127.0.0.1";
  s["smtp_port"] = peer.port();
  s["smtp_security"] = "none";
  s["smtp_username"] = peer.options().user;
  s["smtp_password"] = peer.options().password;
  s["smtp_from_email"] = "Cabinet Durand <cabinet@example.test>";
  s["email_subject_template_single"] = "";
  s["email_body_template_single"] = "";
  s["email_subject_template_multiple"] = "";
  s["email_body_template_multiple"] = "";
  for (const auto& [k, v] : overrides.items()) s[k] = v;
  fs::create_directories(app_data / "pro.tolvarin");
  write_file(app_data / "pro.tolvarin" / "invoice_setting.json", s.dump());
}

}  // namespace tolvarin::test
