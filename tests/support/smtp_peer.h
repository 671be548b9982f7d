#pragma once
// A real SMTP server for a test: Debian's aiosmtpd on a free port of
// 127.0.0.1 in one security mode ("none", "starttls" or "ssl_tls", the TLS
// modes with a throw-away certificate for localhost and 127.0.0.1 that only
// the test trusts), taking user/password authentication (PLAIN, LOGIN),
// with faults on demand. The messages it received are read back, and
// parsed with Python's email package.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolvarin::test {

class SmtpPeer {
 public:
  struct Options {
    std::string mode = "none";
    std::string user = "cabinet@example.test";
    std::string password = "m0t-de-passe";
  };
  explicit SmtpPeer(Options options);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  const Options& options() const { return options_; }
  // The certificate the server shows (empty path in mode "none").
  std::filesystem::path certificate() const { return certificate_; }

  // Faults: "refuse_rcpt", "drop_after_data_once", "stall", "hold_data" (a
  // message is kept, its answer held back while the fault is on).
  void set_fault(const std::string& name, bool on = true);

  struct Received {
    std::string raw;          // the message as received
    nlohmann::json envelope;  // mail_from, rcpt_tos, ehlo
  };
  std::vector<Received> received() const;
  // Waits up to `limit` for at least `n` messages; the count seen.
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How many messages held by "hold_data" lost their connection (the client
  // ended it) before the server answered; waits up to `limit` for `n`.
  std::size_t cut_off() const;
  std::size_t wait_for_cut_off(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Headers (decoded), header names in order, and the leaf parts (type,
  // filename, text or sha256 and size) as Python's email package reads them.
  static nlohmann::json parse(const std::string& raw);

 private:
  Options options_;
  TempDir dir_;
  std::filesystem::path certificate_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// Writes the practitioner's invoice settings into the application folder
// `app_data` (pro.tolvarin/invoice_setting.json): the defaults, sending through
// `peer` without TLS from "Cabinet Durand <cabinet@example.test>", blank
// templates, then `overrides`.
void write_invoice_settings(const std::filesystem::path& app_data, const SmtpPeer& peer,
                            const nlohmann::ordered_json& overrides = nlohmann::ordered_json::object());

// A certificate and key for localhost and 127.0.0.1 in `folder`
// (cert.pem, key.pem); the certificate's path.
std::filesystem::path make_test_certificate(const std::filesystem::path& folder);

}  // namespace tolvarin::test
