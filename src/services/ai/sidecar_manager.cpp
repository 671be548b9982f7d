/*
 * Builds the empty manager, closing the channel's receiver before the sender is moved into the
 * result.
 */
#include "services/ai/sidecar_manager.h"

namespace tolvarin::ai {

SidecarManager new_sidecar_manager() {
  auto [sender, receiver] = util::make_channel<std::shared_ptr<SidecarMessage>>(64);
  receiver.close();
  return SidecarManager{{}, std::make_shared<util::Locked<SidecarManager::Registry>>(), std::move(sender)};
}

}  // namespace tolvarin::ai
