#pragma once
// TypeScript types of JSON values, derived from the C++ types that read and
// write them, so that the interface's command contract is generated from the
// one description of each record (util/record.h) instead of written twice.
//
//   json::TypeScript ts;
//   ts.type_of<std::vector<SessionListItem>>(json::Direction::Result);  // "SessionListItem[]"
//   ts.declarations();   // "export interface SessionListItem { ... }" and the rest
//
// The two directions differ only for records: what the page sends may leave
// out optional and defaulted members (`name?: T | null`), what the core
// answers always carries them (`name: T | null`). A record used both ways is
// declared twice, its argument form named with "Input" appended.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/any_value.h"
#include "util/json.h"
#include "util/record.h"

namespace tolvarin::json {

enum class Direction : std::uint8_t { Argument, Result };

class TypeScript {
 public:
  template <class T>
  std::string type_of(Direction direction) {
    if constexpr (std::is_same_v<T, Json>) {
      return "unknown";
    } else if constexpr (std::is_same_v<T, AnyValue>) {
      any_value_ = true;
      return "JsonValue";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return "string";
    } else if constexpr (detail::IsOptional<T>::value) {
      return type_of<typename T::value_type>(direction) + " | null";
    } else if constexpr (detail::IsVector<T>::value) {
      std::string inner = type_of<typename T::value_type>(direction);
      if (inner.find(' ') != std::string::npos) return "(" + inner + ")[]";
      return inner + "[]";
    } else if constexpr (detail::IsVariant<T>::value) {
      return variant_type(direction, static_cast<T*>(nullptr));
    } else if constexpr (detail::IsPrewritten<T>::value) {
      return type_of<decltype(T::value)>(direction);
    } else if constexpr (detail::IsWrittenAhead<T>::value) {
      return type_of<typename detail::IsWrittenAhead<T>::Form>(direction);
    } else if constexpr (Choice<T>) {
      std::string out;
      for (std::string_view name : choice_names(T{})) {
        if (!out.empty()) out += " | ";
        out += "'";
        out += name;
        out += "'";
      }
      return out;
    } else if constexpr (DescribedRecord<T>) {
      return record_type<T>(direction);
    } else {
      static_assert(detail::kAlwaysFalse<T>, "this type has no described JSON form: give it describe()");
    }
  }

  // Every record met so far, as exported interfaces sorted by name.
  [[nodiscard]] std::string declarations() const;

 private:
  template <class... A>
  std::string variant_type(Direction direction, std::variant<A...>*) {
    std::string out;
    ((out += (out.empty() ? "" : " | ") + type_of<A>(direction)), ...);
    return out;
  }

  struct Declared {
    std::string name;
    std::string body;  // "{\n  a: number;\n}"
  };

  template <class R>
  std::string record_type(Direction direction) {
    const std::string base(kDescription<R>.name);
    auto& slot = direction == Direction::Argument ? arguments_[base] : results_[base];
    if (!slot) {
      slot = std::string();  // marks the record as being written (recursive records)
      std::string body = "{\n";
      for_each_member<R>([&](const auto& m) {
        using T = typename std::remove_cvref_t<decltype(m)>::value_type;
        const bool may_be_left_out = direction == Direction::Argument
                                         ? (detail::IsOptional<T>::value || m.presence == Presence::Defaulted)
                                         : m.presence == Presence::OmittedWhenAbsent;
        body += "  ";
        body += m.name;
        body += may_be_left_out ? "?: " : ": ";
        if constexpr (detail::IsOptional<T>::value) {
          // Left out rather than null: the member never carries null.
          const bool never_null = direction == Direction::Result && m.presence == Presence::OmittedWhenAbsent;
          body += never_null ? type_of<typename T::value_type>(direction) : type_of<T>(direction);
        } else {
          body += type_of<T>(direction);
        }
        body += ";\n";
      });
      body += "}";
      // Look the slot up again: the members' records may have grown the map.
      (direction == Direction::Argument ? arguments_[base] : results_[base]) = std::move(body);
    }
    return name_for(base, direction);
  }

  [[nodiscard]] std::string name_for(const std::string& base, Direction direction) const;

  std::map<std::string, std::optional<std::string>> arguments_;
  std::map<std::string, std::optional<std::string>> results_;
  bool any_value_ = false;  // JsonValue was used: declare it
};

}  // namespace tolvarin::json
