/*
 * Registers the account commands: sign-in status, the ways to sign in, the profile, the portal
 * windows and the device reset. Each handler takes the account from the context it is called with,
 * calls the auth service, and hands back either a value or an error reduced to plain text. The
 * calls that complete a sign-in pass through one more step that logs a failure before it is
 * returned.
 */
#include "commands/account.h"

#include "commands/secret_args.h"
#include "runtime/app_state.h"
#include "services/auth_http/login.h"
#include "services/auth_http/portal_windows.h"
#include "util/log.h"

namespace tolvarin::commands {
namespace {

constexpr std::string_view kAccountTarget = "auth";

template <class T>
using Refusable = std::expected<T, std::string>;

// Whether an account is signed in on this computer (tokens are stored).
struct AccountStatus {
  bool signed_in = false;
  static constexpr auto describe() {
    return json::record<AccountStatus>("AccountStatus", json::member("signed_in", &AccountStatus::signed_in));
  }
};

// Turns a service result into what a command returns, keeping only the text of the error. The
// result is taken by value so that its content can be moved out.
template <class T>
Refusable<T> as_text(auth_http::AuthResult<T> result) {
  if (!result) return std::unexpected(result.error().text());
  // A void result has no value to move, so that case must be settled at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The sign-in completions: the failure is logged, without the code.
Refusable<void> logged(std::string_view command, auth_http::AuthResult<void> result) {
  // Success leaves no line in the log; a failure is both logged and returned to the caller.
  if (!result) {
    log::warn(kAccountTarget, "auth command failed",
              {{"command", command}, {"error", log::display(log::outside(result.error().text()))}});
  }
  return as_text(std::move(result));
}

}  // namespace

// The handlers capture nothing from this function, so the table may keep them after it returns.
void register_account_commands(app::CommandTable& table) {
  table.task("get_account_status", [](app::CommandContext& c) -> Refusable<AccountStatus> {
    auto signed_in = c.state.account->tokens().signed_in();
    // A failed token check is reported as an error and not as signed_in = false, so the caller can
    // tell it from being signed out.
    if (!signed_in) return std::unexpected(signed_in.error());
    return AccountStatus{*signed_in};
  });

  // Only starts the flow: the caller receives the address to open, and signing in is finished by a
  // separate command.
  table.task("trigger_auth_flow", [](app::CommandContext& c) -> Refusable<std::string> {
    auto started = auth_http::start_auth_flow(*c.state.account);
    if (!started) return std::unexpected(started.error().text());
    return std::move(started->auth_url);
  });

  // The names match the handler's parameters in order; incomingState may be missing, hence the
  // optional.
  table.task("complete_auth_with_code", {"code", "incomingState"},
             [](app::CommandContext& c, std::string code, std::optional<std::string> incoming_state) {
               // Declared before the exchange, the guard lives until the returned result has been
               // built, so the code stays usable throughout the call.
               WipedOnExit wipe(code);
               return logged(c.command, auth_http::exchange_code_for_token(*c.state.account, code, incoming_state));
             });

  table.task("complete_auth_with_callback_url", {"url"}, [](app::CommandContext& c, std::string url) {
    WipedOnExit wipe(url);
    return logged(c.command, auth_http::handle_deep_link_callback(*c.state.account, url));
  });

  // Both arguments are strings, so swapping the two names would still compile and pass each value
  // in the other's place.
  table.task("login_with_password", {"email", "password"},
             [](app::CommandContext& c, std::string email, std::string password) {
               WipedOnExit wipe(password);
               return logged(c.command, auth_http::oauth_password_grant(*c.state.account, email, password));
             });

  table.task("get_practitioner_profile",
             [](app::CommandContext& c) { return as_text(auth_http::get_practitioner_profile(*c.state.account)); });

  // Differs from the forgotten-password command below only in the window constant; both take the
  // portal address from the account's endpoints.
  table.task("open_registration_window", [](app::CommandContext& c) {
    return as_text(auth_http::open_account_portal_window(
        c.app.windows(), c.app.opener(), auth_http::kRegistrationWindow, c.state.account->endpoints().portal_base_url));
  });

  table.task("open_forgot_password_window", [](app::CommandContext& c) {
    return as_text(auth_http::open_account_portal_window(c.app.windows(), c.app.opener(),
                                                         auth_http::kForgotPasswordWindow,
                                                         c.state.account->endpoints().portal_base_url));
  });

  table.task("reset_device_identity", [](app::CommandContext& c) {
    // The reset runs as the callback given to exclusive, and its outcome becomes the command's
    // result.
    auth_http::Account& account = *c.state.account;
    // No refresh in flight may store tokens again after the reset.
    return as_text(account.tokens().exclusive([&] { return account.files().reset_device_identity(); }));
  });
}

}  // namespace tolvarin::commands
