#include "runtime/app_state.h"

namespace tolvarin::app {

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
      api_client(std::move(init.api_client)) {}

}  // namespace tolvarin::app
