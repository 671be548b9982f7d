#pragma once
// The maker's account services on one local port: the identity server's
// token endpoint of a realm (password grant), the account API (/oauth/token
// with a real PKCE S256 check of the verifier against the challenge,
// /oauth/desktop/refresh, /me; each also under "/api") and the portal pages
// (/desktop, the browser sign-in that sends the browser back to the desktop
// redirect address with a code and the state; /register; /password/forgot).
//
// Scriptable like every stand-in (status sequences per path, delays, dropped
// connections, bad bodies) and controlled from outside the process through
//   POST /__standin/control/user      {"email","password","profile":{…}}
//   POST /__standin/control/settings  {"token_lifetime":3600|null,
//                                      "refresh_tokens":true,
//                                      "browser_user":"<email>",
//                                      "api_prefix_only":false}
//   POST /__standin/control/revoke    {} every issued token refused from now on
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standins/bearer_tokens.h"
#include "standins/standin_server.h"

namespace tolvarin::standins {

struct AccountUser {
  std::string email;
  std::string password;
  // The /me answer; built from the e-mail address when empty.
  nlohmann::ordered_json profile = nlohmann::ordered_json();
};

class AccountStandin {
 public:
  struct Options {
    std::string realm = "tolvarin";
    std::string client_id = "webapp-front";
  };

  AccountStandin();
  explicit AccountStandin(Options options);
  ~AccountStandin();
  AccountStandin(const AccountStandin&) = delete;
  AccountStandin& operator=(const AccountStandin&) = delete;

  [[nodiscard]] bool start(int port = 0);
  void stop();

  StandinServer& server() { return *server_; }
  std::string base_url() const { return server_->base_url(); }
  // What points the core at this stand-in: API_BASE_URL, KEYCLOAK_BASE_URL,
  // KEYCLOAK_REALM and PORTAL_BASE_URL.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Adds (or replaces) a user; the first one added is the browser's user.
  void add_user(AccountUser user);
  // Who is signed in on the portal when the browser opens /desktop.
  void set_browser_user(std::string email);
  // The lifetime (expires_in) of issued access tokens; none: no lifetime.
  void set_token_lifetime(std::optional<std::chrono::seconds> lifetime);
  // Whether token answers carry a refresh token.
  void set_refresh_tokens_issued(bool issued);
  // When set, the account API answers only under "/api": the first
  // candidate of every path answers 404.
  void set_api_prefix_only(bool only);

  BearerTokens& tokens() { return tokens_; }

  // Keeps the users and the issued tokens in `file` (readable by the user
  // alone), so that a later run of the stand-ins accepts what this one
  // issued: reads what the file holds, then rewrites it after every change.
  // An unreadable file is kept aside (".unreadable") and the run starts
  // afresh; the error says so.
  [[nodiscard]] std::expected<void, std::string> keep_state_in(std::filesystem::path file);

  // The services that live under the account API (the calendar) answer
  // their own paths: `path` has "/api" taken off; none moves on (404).
  using Route = std::function<std::optional<Reply>(const std::string& path, const RecordedRequest& request)>;
  void add_route(Route route);

  // Plays the browser on a sign-in address: opens it (on this stand-in) and
  // gives the address the portal sends the browser back to.
  [[nodiscard]] std::expected<std::string, std::string> browser_sign_in(const std::string& auth_url) const;

  // base64url(SHA-256(verifier)) without padding.
  static std::string s256(const std::string& verifier);

 private:
  struct Code {
    std::string challenge;
    std::string redirect_uri;
    std::string subject;
  };

  Reply answer(const RecordedRequest& request);
  Reply password_grant(const RecordedRequest& request);
  Reply code_exchange(const RecordedRequest& request);
  Reply refresh(const RecordedRequest& request);
  Reply me(const RecordedRequest& request);
  Reply desktop_page(const RecordedRequest& request);
  Reply token_answer(const std::string& subject);
  void install_controls();
  void save_state() const;

  Options options_;
  std::unique_ptr<StandinServer> server_;
  BearerTokens tokens_;
  mutable std::mutex mutex_;
  std::map<std::string, AccountUser> users_;  // by e-mail, lower case
  std::string browser_user_;
  std::optional<std::chrono::seconds> lifetime_{3600};
  bool refresh_issued_ = true;
  bool api_prefix_only_ = false;
  std::map<std::string, Code> codes_;
  std::vector<Route> routes_;
  std::filesystem::path state_file_;
  mutable std::mutex save_mutex_;
};

// The account subject ("sub" of /me) of a token's subject: an opaque id.
std::string account_subject(const std::string& token_subject);

// The program's own decoding of form bodies and queries, for stand-ins.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name);

}  // namespace tolvarin::standins
