// Prints the interface's command contract, generated from the command table.
#include <cstdio>
#include <string>

#include "commands/contract.h"

int main() {
  const std::string text = tolvarin::app::command_contract();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
