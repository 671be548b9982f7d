/*
 * Names the collected record types and writes them out as TypeScript interfaces, merging the
 * argument and result forms through a map sorted by name.
 */
#include "util/typescript.h"

namespace tolvarin::json {

// The argument form gets its own name only if a result form exists with a different body. "Foo"
// then becomes "FooInput", and "FooInput" becomes "FooInputArgument".
std::string TypeScript::name_for(const std::string& base, Direction direction) const {
  if (direction == Direction::Result) return base;
  const auto result = results_.find(base);
  const auto argument = arguments_.find(base);
  const bool same = result != results_.end() && argument != arguments_.end() && result->second == argument->second;
  if (result == results_.end() || same) return base;
  if (base.size() >= 5 && base.ends_with("Input")) return base + "Argument";
  return base + "Input";
}

std::string TypeScript::declarations() const {
  std::map<std::string, std::string> out;
  for (const auto& [base, body] : results_) out[base] = body.value_or("{}");
  for (const auto& [base, body] : arguments_) {
    const std::string name = name_for(base, Direction::Argument);
    // Equal names mean equal bodies here, so the result's entry already covers the argument.
    if (name == base && results_.contains(base)) continue;  // one form serves both ways
    out[name] = body.value_or("{}");
  }
  std::string text;
  if (any_value_) {
    text += "export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };\n";
  }
  for (const auto& [name, body] : out) {
    if (!text.empty()) text += "\n";
    text += "export interface " + name + " " + body + "\n";
  }
  return text;
}

}  // namespace tolvarin::json
