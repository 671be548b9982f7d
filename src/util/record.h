#pragma once
// One description per wire record. A record lists its members once, by name
// and by pointer to member, and everything else is derived from that list:
// its JSON writing (json::encode), its JSON reading (json::decode, through
// RecordReader, so texts stay those of hand-written readers), its row mapping
// (db::read_record in database/record_row.h) and its TypeScript interface in
// the interface's generated command contract.
//
//   struct PaymentMethod {
//     std::int64_t id = 0;
//     std::string label;
//     std::optional<std::string> note;
//
//     static constexpr auto describe() {
//       return json::record<PaymentMethod>("PaymentMethod",
//                                          json::member("id", &PaymentMethod::id),
//                                          json::member("label", &PaymentMethod::label),
//                                          json::member("note", &PaymentMethod::note));
//     }
//   };
//
// Reading: a std::optional member may be missing or null; any other member is
// required, unless it is declared with json::defaulted(...), which keeps the
// member's default value when the member is missing or null (in a row too:
// a NULL column keeps the default). Unknown members
// are skipped. Writing: every member in the order listed (absent optionals as
// null), unless declared with json::omitted_when_absent(...).
//
// A record that needs rules of its own (aliases, cross-member checks) keeps a
// hand-written from_json / to_json; both may coexist with describe(), and the
// hand-written one wins. Its TypeScript form still comes from describe().
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/json.h"

namespace tolvarin::json {

enum class Presence : std::uint8_t {
  Normal,            // optional<T>: may be missing or null; T: required
  Defaulted,         // missing or null keeps the member's default value
  OmittedWhenAbsent  // optional<T> written only when it holds a value
};

template <class R, class T>
struct Member {
  using record_type = R;
  using value_type = T;
  std::string_view name;
  T R::*pointer;
  Presence presence = Presence::Normal;
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*pointer) {
  return {name, pointer, Presence::Normal};
}
template <class R, class T>
constexpr Member<R, T> defaulted(std::string_view name, T R::*pointer) {
  return {name, pointer, Presence::Defaulted};
}
template <class R, class T>
constexpr Member<R, std::optional<T>> omitted_when_absent(std::string_view name, std::optional<T> R::*pointer) {
  return {name, pointer, Presence::OmittedWhenAbsent};
}

template <class R, class... M>
struct RecordDescription {
  std::string_view name;
  std::tuple<M...> members;
  std::array<std::string_view, sizeof...(M)> names;

  static constexpr std::size_t size = sizeof...(M);
};

template <class R, class... M>
constexpr RecordDescription<R, M...> record(std::string_view name, M... members) {
  // A member may come from a base the record shares with another (an update
  // input is its create input plus an id).
  static_assert((std::is_base_of_v<typename M::record_type, R> && ...), "every member belongs to the record");
  return {name, std::tuple<M...>{members...}, {members.name...}};
}

namespace detail {
template <std::size_t N>
constexpr bool distinct_names(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

// The description, evaluated once.
template <DescribedRecord R>
inline constexpr auto kDescription = R::describe();

// Calls f(member) for every member, in order.
template <DescribedRecord R, class F>
constexpr void for_each_member(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, kDescription<R>.members);
}

namespace detail {
template <class T>
inline constexpr bool kIsOptionalMember = IsOptional<T>::value;
}  // namespace detail

// The record's JSON object, members in the listed order.
template <DescribedRecord R>
Json encode_described(const R& value) {
  // The names are distinct, so each member is appended to an object sized
  // for them rather than looked up first: long lists write thousands of
  // these, and the look-up and the growing cost more than the values.
  static_assert(detail::distinct_names(kDescription<R>.names), "a record names each member once");
  Json out(Json::value_t::object);
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(kDescription<R>.size);
  for_each_member<R>([&](const auto& m) {
    using T = typename std::remove_cvref_t<decltype(m)>::value_type;
    const T& field = value.*(m.pointer);
    if constexpr (detail::kIsOptionalMember<T>) {
      if (m.presence == Presence::OmittedWhenAbsent && !field) return;
    }
    members.emplace_back(std::string(m.name), encode(field));
  });
  return out;
}

// The same object written straight to its compact text.
template <DescribedRecord R>
void write_described(std::string& out, const R& value) {
  out += '{';
  bool first = true;
  for_each_member<R>([&](const auto& m) {
    using T = typename std::remove_cvref_t<decltype(m)>::value_type;
    const T& field = value.*(m.pointer);
    if constexpr (detail::kIsOptionalMember<T>) {
      if (m.presence == Presence::OmittedWhenAbsent && !field) return;
    }
    if (!first) out += ',';
    first = false;
    detail::write_string(out, m.name);
    out += ':';
    write_text(out, field);
  });
  out += '}';
}

// The record read from an object (or from an array of its values in order),
// with RecordReader's texts.
template <DescribedRecord R>
std::expected<R, std::string> decode_described(const Json& j) {
  static_assert(std::is_default_constructible_v<R>, "a described record is default-constructible");
  static constexpr auto& names = kDescription<R>.names;
  RecordReader reader(j, kDescription<R>.name, names);
  R out{};
  for_each_member<R>([&](const auto& m) {
    using T = typename std::remove_cvref_t<decltype(m)>::value_type;
    T& field = out.*(m.pointer);
    if constexpr (detail::kIsOptionalMember<T>) {
      reader.optional(m.name, field);
    } else {
      if (m.presence == Presence::Defaulted) {
        std::optional<T> given;
        reader.optional(m.name, given);
        if (given) field = std::move(*given);
      } else {
        reader.required(m.name, field);
      }
    }
  });
  return reader.finish(std::move(out));
}

}  // namespace tolvarin::json
