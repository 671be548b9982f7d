#include "standins/account_standin.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>

namespace tolvarin::standins {
namespace {

using Json = nlohmann::ordered_json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string encode_component(std::string_view s) {
  std::string out;
  char hex[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Reply json_reply(int status, const Json& body) { return Reply{.status = status, .body = body.dump()}; }

Reply oauth_error(int status, const std::string& error, const std::string& description) {
  return json_reply(status, Json{{"error", error}, {"error_description", description}});
}

Reply html(int status, const std::string& title) {
  return Reply{.status = status,
               .body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head><body><h1>" + title + "</h1></body></html>",
               .content_type = "text/html; charset=utf-8"};
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool valid_verifier(const std::string& v) {
  if (v.size() < 43 || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

Json default_profile(const std::string& email) {
  return Json{{"id", "prac-" + lower(email)},
              {"first_name", "Claire"},
              {"last_name", "Martin"},
              {"email", email},
              {"rpps", "10101010101"},
              {"siren", "123456789"},
              {"phone", nullptr},
              {"city", "Lyon"},
              {"cabinet", Json{{"id", "cab-1"},
                               {"label", "Cabinet Martin"},
                               {"address_line1", "12 rue des Lilas"},
                               {"address_line2", nullptr},
                               {"postcode", "69003"},
                               {"city", "Lyon"},
                               {"country", "FR"}}},
              {"roles", Json::array({"practitioner"})}};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(decode_component(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : pairs) {
    if (n == name) found = v;
  }
  return found;
}

std::string account_subject(const std::string& token_subject) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token_subject.data()), token_subject.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "acct-";
  for (int i = 0; i < 8; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string AccountStandin::s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (unsigned char b : digest) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(value >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

AccountStandin::AccountStandin() : AccountStandin(Options{}) {}

AccountStandin::AccountStandin(Options options) : options_(std::move(options)) {
  server_ = std::make_unique<StandinServer>(
      "account", [this](const RecordedRequest& r) { return answer(r); },
      // A scripted failure spends no code and issues no token.
      [](const RecordedRequest&) { return std::string(R"({"error":"scripted"})"); });
  install_controls();
}

AccountStandin::~AccountStandin() { stop(); }

bool AccountStandin::start(int port) { return server_->start(port); }
void AccountStandin::stop() { server_->stop(); }

std::vector<std::pair<std::string, std::string>> AccountStandin::environment() const {
  const std::string base = base_url();
  return {{"API_BASE_URL", base},
          {"KEYCLOAK_BASE_URL", base},
          {"KEYCLOAK_REALM", options_.realm},
          {"PORTAL_BASE_URL", base}};
}

void AccountStandin::add_user(AccountUser user) {
  {
    std::lock_guard lock(mutex_);
    const std::string key = lower(user.email);
    if (user.profile.is_null()) user.profile = default_profile(user.email);
    if (browser_user_.empty()) browser_user_ = key;
    users_[key] = std::move(user);
  }
  save_state();
}

std::expected<void, std::string> AccountStandin::keep_state_in(std::filesystem::path file) {
  // A state file is a handful of users and tokens: anything much larger is
  // not one of ours.
  constexpr std::uintmax_t kMaxStateBytes = 4 * 1024 * 1024;
  std::string problem;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    const auto size = std::filesystem::file_size(file, ec);
    Json saved;
    if (ec || size > kMaxStateBytes) {
      problem = "too large or unreadable";
    } else {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      saved = Json::parse(text, nullptr, false);
      if (saved.is_discarded() || !saved.is_object()) problem = "not a state file";
    }
    if (problem.empty()) {
      std::lock_guard lock(mutex_);
      if (auto it = saved.find("users"); it != saved.end() && it->is_array()) {
        for (const auto& u : *it) {
          if (!u.is_object() || !u.contains("email") || !u["email"].is_string() || !u.contains("password") ||
              !u["password"].is_string()) {
            continue;
          }
          AccountUser user{u["email"].get<std::string>(), u["password"].get<std::string>(),
                           u.contains("profile") ? u["profile"] : Json()};
          if (user.profile.is_null()) user.profile = default_profile(user.email);
          users_[lower(user.email)] = std::move(user);
        }
      }
      if (auto it = saved.find("browser_user"); it != saved.end() && it->is_string()) {
        browser_user_ = it->get<std::string>();
      }
      if (auto it = saved.find("tokens"); it != saved.end()) tokens_.restore(nlohmann::json(*it));
    } else {
      auto aside = file;
      aside += ".unreadable";
      std::filesystem::rename(file, aside, ec);
    }
  }
  {
    std::lock_guard lock(save_mutex_);
    state_file_ = std::move(file);
  }
  tokens_.on_change([this] { save_state(); });
  save_state();
  if (!problem.empty()) return std::unexpected("the saved account state is " + problem + "; it was kept aside");
  return {};
}

void AccountStandin::save_state() const {
  std::lock_guard saving(save_mutex_);
  if (state_file_.empty()) return;
  Json state = Json::object();
  {
    std::lock_guard lock(mutex_);
    Json users = Json::array();
    for (const auto& [key, user] : users_) {
      users.push_back(Json{{"email", user.email}, {"password", user.password}, {"profile", user.profile}});
    }
    state["users"] = std::move(users);
    state["browser_user"] = browser_user_;
  }
  state["tokens"] = Json(tokens_.save());
  const std::string text = state.dump();
  // Written beside and renamed over, so that a run killed mid-write leaves
  // the previous state whole.
  auto partial = state_file_;
  partial += ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool whole = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (whole) {
    std::filesystem::rename(partial, state_file_, ec);
  } else {
    std::filesystem::remove(partial, ec);
  }
}

void AccountStandin::set_browser_user(std::string email) {
  std::lock_guard lock(mutex_);
  browser_user_ = lower(std::move(email));
}

void AccountStandin::set_token_lifetime(std::optional<std::chrono::seconds> lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

void AccountStandin::set_refresh_tokens_issued(bool issued) {
  std::lock_guard lock(mutex_);
  refresh_issued_ = issued;
}

void AccountStandin::add_route(Route route) {
  std::lock_guard lock(mutex_);
  routes_.push_back(std::move(route));
}

void AccountStandin::set_api_prefix_only(bool only) {
  std::lock_guard lock(mutex_);
  api_prefix_only_ = only;
}

void AccountStandin::install_controls() {
  server_->control("user", [this](const Json& body) {
    AccountUser user{body.value("email", std::string()), body.value("password", std::string()),
                     body.contains("profile") ? body["profile"] : Json()};
    add_user(std::move(user));
    return Json::object();
  });
  server_->control("settings", [this](const Json& body) {
    if (auto it = body.find("token_lifetime"); it != body.end()) {
      set_token_lifetime(it->is_number_integer() ? std::optional(std::chrono::seconds(it->get<long>())) : std::nullopt);
    }
    if (auto it = body.find("refresh_tokens"); it != body.end() && it->is_boolean())
      set_refresh_tokens_issued(it->get<bool>());
    if (auto it = body.find("browser_user"); it != body.end() && it->is_string())
      set_browser_user(it->get<std::string>());
    if (auto it = body.find("api_prefix_only"); it != body.end() && it->is_boolean())
      set_api_prefix_only(it->get<bool>());
    return Json::object();
  });
  server_->control("revoke", [this](const Json&) {
    tokens_.expire_access_tokens();
    tokens_.revoke_refresh_tokens();
    return Json::object();
  });
}

Reply AccountStandin::answer(const RecordedRequest& r) {
  static const std::regex identity(R"(^/realms/([^/]+)/protocol/openid-connect/token$)");
  std::smatch m;
  if (std::regex_match(r.path, m, identity)) {
    if (m[1].str() != options_.realm) return oauth_error(404, "not_found", "Realm does not exist");
    if (r.method != "POST") return oauth_error(405, "invalid_request", "POST only");
    return password_grant(r);
  }
  if (r.path == "/desktop") return desktop_page(r);
  if (r.path == "/register") return html(200, "Create your account");
  if (r.path == "/password/forgot") return html(200, "Forgotten password");

  std::string path = r.path;
  bool under_api = false;
  if (path.starts_with("/api/")) {
    path = path.substr(4);
    under_api = true;
  }
  {
    std::lock_guard lock(mutex_);
    if (api_prefix_only_ && !under_api) return json_reply(404, Json{{"detail", "not found"}});
  }
  if (path == "/oauth/token" && r.method == "POST") return code_exchange(r);
  if (path == "/oauth/desktop/refresh" && r.method == "POST") return refresh(r);
  if (path == "/me" && r.method == "GET") return me(r);
  std::vector<Route> routes;
  {
    std::lock_guard lock(mutex_);
    routes = routes_;
  }
  for (const Route& route : routes) {
    if (auto reply = route(path, r)) return std::move(*reply);
  }
  return json_reply(404, Json{{"detail", "not found"}});
}

Reply AccountStandin::token_answer(const std::string& subject) {
  std::optional<std::chrono::seconds> lifetime;
  bool with_refresh = true;
  {
    std::lock_guard lock(mutex_);
    lifetime = lifetime_;
    with_refresh = refresh_issued_;
  }
  auto pair = tokens_.issue(subject, lifetime);
  Json body{{"access_token", pair.access_token}, {"token_type", "Bearer"}};
  if (lifetime) body["expires_in"] = lifetime->count();
  if (with_refresh) body["refresh_token"] = pair.refresh_token;
  body["scope"] = "openid offline_access";
  return json_reply(200, body);
}

Reply AccountStandin::password_grant(const RecordedRequest& r) {
  const auto form = decode_form(r.body);
  if (form_value(form, "grant_type") != "password") return oauth_error(400, "unsupported_grant_type", "password only");
  if (form_value(form, "client_id") != options_.client_id) return oauth_error(401, "invalid_client", "Invalid client");
  const std::string scope = form_value(form, "scope").value_or("");
  if (scope.find("openid") == std::string::npos || scope.find("offline_access") == std::string::npos) {
    return oauth_error(400, "invalid_scope", "openid and offline_access are required");
  }
  const std::string email = lower(form_value(form, "username").value_or(""));
  const std::string password = form_value(form, "password").value_or("");
  {
    std::lock_guard lock(mutex_);
    auto it = users_.find(email);
    if (it == users_.end() || it->second.password != password) {
      return oauth_error(401, "invalid_grant", "Invalid user credentials");
    }
  }
  return token_answer(email);
}

Reply AccountStandin::desktop_page(const RecordedRequest& r) {
  const auto query = decode_form(r.query);
  const auto redirect = form_value(query, "redirect_uri");
  const auto challenge = form_value(query, "code_challenge");
  const auto state = form_value(query, "state");
  const std::string scope = form_value(query, "scope").value_or("");
  if (!redirect || !challenge || !state || form_value(query, "code_challenge_method") != "S256" ||
      scope.find("openid") == std::string::npos) {
    return html(400, "Invalid sign-in request");
  }
  std::string subject;
  {
    std::lock_guard lock(mutex_);
    if (browser_user_.empty() || !users_.contains(browser_user_)) return html(401, "Nobody is signed in");
    subject = browser_user_;
  }
  const std::string code = "code-" + random_token();
  {
    std::lock_guard lock(mutex_);
    codes_[code] = Code{*challenge, *redirect, subject};
  }
  const std::string location = *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") +
                               "code=" + encode_component(code) + "&state=" + encode_component(*state);
  Reply reply = html(302, "Signed in");
  reply.headers.emplace_back("Location", location);
  return reply;
}

Reply AccountStandin::code_exchange(const RecordedRequest& r) {
  const auto form = decode_form(r.body);
  if (form_value(form, "grant_type") != "authorization_code") {
    return oauth_error(400, "unsupported_grant_type", "authorization_code only");
  }
  const std::string code = form_value(form, "code").value_or("");
  const std::string verifier = form_value(form, "code_verifier").value_or("");
  const std::string redirect = form_value(form, "redirect_uri").value_or("");
  Code issued;
  {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(code);
    if (it == codes_.end()) return oauth_error(400, "invalid_grant", "Unknown or used code");
    issued = std::move(it->second);
    codes_.erase(it);  // a code is good for one attempt
  }
  if (redirect != issued.redirect_uri) return oauth_error(400, "invalid_grant", "redirect_uri mismatch");
  if (!valid_verifier(verifier) || s256(verifier) != issued.challenge) {
    return oauth_error(400, "invalid_grant", "PKCE verification failed");
  }
  return token_answer(issued.subject);
}

Reply AccountStandin::refresh(const RecordedRequest& r) {
  auto body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || body.value("grant_type", std::string()) != "refresh_token" ||
      !body.contains("refresh_token") || !body["refresh_token"].is_string()) {
    return oauth_error(400, "invalid_request", "refresh_token grant expected");
  }
  auto subject = tokens_.redeem_refresh(body["refresh_token"].get<std::string>());
  if (!subject) return oauth_error(401, "invalid_grant", "Refresh token refused");
  return token_answer(*subject);
}

Reply AccountStandin::me(const RecordedRequest& r) {
  auto subject = tokens_.check(r);
  if (!subject) return json_reply(401, Json{{"detail", "unauthorized"}});
  std::lock_guard lock(mutex_);
  auto it = users_.find(*subject);
  if (it == users_.end()) return json_reply(404, Json{{"detail", "no such practitioner"}});
  Json profile = it->second.profile;
  // The account's subject, which the backup service knows the account by.
  if (profile.is_object() && !profile.contains("sub")) profile["sub"] = account_subject(*subject);
  return json_reply(200, profile);
}

std::expected<std::string, std::string> AccountStandin::browser_sign_in(const std::string& auth_url) const {
  const std::string base = base_url();
  if (!auth_url.starts_with(base + "/")) return std::unexpected("not an address of this stand-in: " + auth_url);
  httplib::Client client("127.0.0.1", server_->port());
  auto res = client.Get(auth_url.substr(base.size()));
  if (!res) return std::unexpected(std::string("the portal did not answer"));
  if (res->status != 302) return std::unexpected("the portal answered " + std::to_string(res->status));
  return res->get_header_value("Location");
}

}  // namespace tolvarin::standins
