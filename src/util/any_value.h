#pragma once
// A member that may hold any JSON value (null included), read and written
// unchanged; in the interface's contract it is the type JsonValue.
#include <expected>
#include <string>
#include <utility>

#include "util/json.h"

namespace tolvarin::json {

struct AnyValue {
  Json value;
  static std::expected<AnyValue, std::string> from_json(const Json& j) {
    auto v = decode<Json>(j);
    if (!v) return std::unexpected(std::move(v.error()));
    return AnyValue{std::move(*v)};
  }
  Json to_json() const { return value; }
};

}  // namespace tolvarin::json
