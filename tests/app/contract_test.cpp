#include "app/contract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace tolvarin
