#pragma once
// The registry of running sidecar processes kept in the state for the whole
// run. Only its empty initial shape exists so far; the sidecar area gives the
// entries their real types.
#include <map>
#include <memory>
#include <string>

#include "util/channel.h"
#include "util/slot.h"

namespace tolvarin::ai {

struct SidecarProcess;  // one running sidecar (defined by the sidecar area)
struct SidecarMessage;  // one message from a sidecar (defined by the sidecar area)

struct SidecarManager {
  using Registry = std::map<std::string, std::shared_ptr<SidecarProcess>>;
  Registry running;
  std::shared_ptr<util::Locked<Registry>> shared;
  // Its receiving end is closed from the start, so a send on it fails.
  util::Sender<std::shared_ptr<SidecarMessage>> messages;
};

// No sidecar running: both maps empty, the message channel (capacity 64)
// already closed at its receiving end.
SidecarManager new_sidecar_manager();

}  // namespace tolvarin::ai
