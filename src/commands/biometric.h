#pragma once
// The biometric unlock commands. This platform has no key store to keep the
// master key behind a biometric check (see platform/biometric.h), so they
// answer as a platform without one: availability "unsupported", enabling and
// unlocking refused, disabling without effect. They reject with a plain text:
//
//   biometric_availability                    -> {"availability":"unsupported","is_enabled":<marker>}
//   enable_biometric_unlock {currentPassword} -> "current password required" | "invalid current password"
//                                                | "biometric unlock not supported on this platform"
//   disable_biometric_unlock                  -> null
//   unlock_with_biometric                     -> "biometric unlock failed"
#include "commands/command_table.h"

namespace tolvarin::commands {

void register_biometric_commands(app::CommandTable& table);

}  // namespace tolvarin::commands
