/*
 * Assembles the application state from the setup's values and fills in what was not given: a
 * consent flag that starts at false, and an account without a folder.
 */
#include "runtime/app_state.h"

#include "runtime/identity.h"

namespace tolvarin::app {
namespace {

std::shared_ptr<auth_http::Account> unknown_account(const std::string& portal, const std::string& api) {
  return std::make_shared<auth_http::Account>(
      auth_http::ServiceEndpoints{portal, api}, std::string(kAppVersion),
      std::make_shared<auth_http::AccountFiles>(auth_http::AccountFiles::FolderResolver{}), nullptr);
}

}  // namespace

// Members are built in the header's order, not this list's. Both addresses are declared before the
// account, so its fallback reads the members: the strings in init are moved from by then. The
// client comes last, as it is taken from the account.
AppState::AppState(AppStateInit init)
    : db_path(std::move(init.db_path)),
      diagnostics_dir(std::move(init.diagnostics_dir)),
      log_dir(std::move(init.log_dir)),
      vector_index(ai::new_vector_index()),
      sidecars(ai::new_sidecar_manager()),
      portal_base_url(std::move(init.portal_base_url)),
      api_base_url(std::move(init.api_base_url)),
      telemetry_consent(init.telemetry_consent ? std::move(init.telemetry_consent)
                                               : std::make_shared<std::atomic<bool>>(false)),
      crypto_transport(std::make_shared<backup::CryptoTransport>(std::move(init.keys_dir))),
      account(init.account ? std::move(init.account) : unknown_account(portal_base_url, api_base_url)),
      api_client(account->client()) {}

}  // namespace tolvarin::app
