#pragma once
// The interface's command contract: every command the core and its
// facilities answer, with its argument object and result as TypeScript
// types, generated from the command table (see util/typescript.h). The
// interface checks its calls against this text, kept in
// ui/src/api/contract.gen.ts and compared with it by a test.
#include <string>

namespace tolvarin::app {

[[nodiscard]] std::string command_contract();

}  // namespace tolvarin::app
