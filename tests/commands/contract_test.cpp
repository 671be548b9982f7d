#include "commands/contract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "commands/registry.h"
#include "util/typescript.h"

namespace tolvarin {
namespace {

// The interface type-checks its calls against the checked-in contract; a
// command or record changed without regenerating it would let the page and
// the core drift apart unnoticed.
TEST(CommandContract, CheckedInContractMatchesTheCommandTable) {
  const std::string path = std::string(TOLVARIN_SOURCE_DIR) + "/ui/src/api/contract.gen.ts";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing";
  std::stringstream checked_in;
  checked_in << in.rdbuf();
  EXPECT_TRUE(checked_in.str() == app::command_contract())
      << "ui/src/api/contract.gen.ts is stale: regenerate it with\n"
         "  build/shell/tolvarin-contract > ui/src/api/contract.gen.ts";
}

// Every command of the program answers a typed value and reads typed
// arguments: none falls back to "unknown" (a record without a described
// form does not even compile; a bare JSON value would show here).
TEST(CommandContract, EveryCommandOfTheProgramIsTyped) {
  json::TypeScript ts;
  for (const app::CommandTable& table : {app::core_commands(), app::facility_commands()}) {
    for (const app::CommandEntry& entry : table.entries()) {
      ASSERT_TRUE(entry.signature) << entry.name << " has no signature";
      const app::CommandSignature signature = entry.signature(ts);
      EXPECT_EQ(signature.args.find("unknown"), std::string::npos) << entry.name << ": " << signature.args;
      EXPECT_EQ(signature.result.find("unknown"), std::string::npos) << entry.name << ": " << signature.result;
    }
  }
  EXPECT_EQ(ts.declarations().find("unknown"), std::string::npos);
}

}  // namespace
}  // namespace tolvarin
