#pragma once
// JSON forms shared by every boundary of the core: command arguments and
// results, the files kept on disk and the bodies exchanged with services.
//
//   parse()            strict parse that remembers members given twice
//   compact()          no whitespace at all (results, request bodies)
//   indented()         two blanks per level (files written to disk)
//   encode(x)          a value's JSON (absent optional -> null, non-finite -> null)
//   decode<T>(j)       a value from JSON, with the texts the interface shows
//   RecordReader       reads one record: members in any order, unknown ones
//                      skipped, missing / duplicated / mistyped ones refused
//   Args               the arguments of one command call, decoded by key
//
// Nothing here throws; failures are texts in std::expected.
//
// Members given twice. A plain JSON value cannot tell that a member appeared
// twice, yet records must refuse it ("duplicate field `x`"). parse() keeps the
// last value of a repeated member (as JSON.parse does) and, in every object
// that had repeats, adds one hidden member named kDuplicatesMember after the
// real ones. Its name starts with the byte 0xFF, which is never valid UTF-8,
// so no parsed member can collide with it. Its value is an array with one
// entry per repeated name, in the order the repeats occurred:
//   [name, members_seen, first_value]
// where members_seen is the number of distinct members the object had when
// the repeat came and first_value the value of the first occurrence (readers
// check that one, as a reader working through the text in order would).
// The mark travels with the value through copies and moves. It never reaches
// the outside: compact(), indented() and decode<Json>() drop it, and
// RecordReader and Args skip it. Code that walks a parsed object itself should
// decode it as Json first (or call strip_duplicate_marks) instead of calling
// nlohmann's dump() or iterating the raw parse result.
#include <algorithm>
#include <charconv>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvarin::json {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- parsing

// Objects and arrays nested deeper than this are refused, so that no later
// recursive walk (writing, decoding, destruction) can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

inline constexpr std::string_view kDuplicatesMember = "\xff" "duplicate members";

// Strict RFC 8259 text (a UTF-8 byte-order mark is skipped; no comments, no
// trailing commas, no NaN, nothing after the value). Invalid UTF-8, numbers
// out of double range and too deep nesting are errors. The error text says
// where the text broke but never quotes the text itself. Reading costs time
// linear in the text's length, however many members an object has: every
// text from outside (command arguments, services' answers) is read here.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text);

// Whether any object inside `value` carries the duplicate mark.
[[nodiscard]] bool has_duplicate_marks(const Json& value);
// Removes every duplicate mark, at any depth.
void strip_duplicate_marks(Json& value);

// Overwrites every text inside `value` (members' values and array entries, at
// any depth) before it is freed.
void wipe_texts(Json& value);

// ---------------------------------------------------------------- writing
// Both forms: members in their order, integers in decimal, decimals in the
// shortest form that reads back with a fraction or an exponent (60.0, 0.1,
// 1e+16, 1e-05), non-finite decimals as null, the quote, the backslash and
// control characters escaped (\b \t \n \f \r, others \u00xx in lower case),
// everything else as UTF-8 unchanged; a byte sequence that is not UTF-8 is
// replaced by U+FFFD instead of failing.

// No whitespace at all: {"a":1,"b":[true,null]}. A value written ahead
// (prewritten() below), as the whole value or as a member or entry of it,
// is put in as its text stands.
[[nodiscard]] std::string compact(const Json& value);
// Two blanks per level, ": " after a name, "{}" and "[]" when empty, no final
// line break.
[[nodiscard]] std::string indented(const Json& value);

// ---------------------------------------------------------------- written ahead
// A long answer is written straight to its compact text (write_text below)
// rather than built as a value and then written: the text is carried inside
// a Json as a binary value marked as written ahead, which compact() puts in
// as it stands. Only compact() knows it: such a value is an answer's whole
// result, never read back as a value.
[[nodiscard]] Json prewritten(std::string text);
// The text of a value written ahead; nullptr for any other value (and for
// one written in pieces).
[[nodiscard]] const Json::binary_t* prewritten_text(const Json& value);
// A value written ahead as pieces of text, in order, each moved in as it is:
// for an answer too long to hold twice, the pieces are taken one at a time
// into the reply (take_prewritten).
[[nodiscard]] Json prewritten(std::vector<std::string> pieces);
// Whether `value` is a value written ahead, in either form.
[[nodiscard]] bool is_prewritten(const Json& value);
// The text `before` + compact(value) + `after` for a value written ahead,
// built in one text of its final size: each piece is freed as soon as it is
// copied, so the pieces and the text are not held in full at once. `value`
// is left empty.
[[nodiscard]] std::string take_prewritten(Json&& value, std::string_view before, std::string_view after);

// ---------------------------------------------------------------- error texts

// The value found, as error texts describe it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc", sequence, map.
[[nodiscard]] std::string describe(const Json& value);
// "invalid type: <describe(found)>, expected <expected>"
[[nodiscard]] std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
[[nodiscard]] std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "unknown variant `v`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
[[nodiscard]] std::string unknown_variant(std::string_view value,
                                          std::span<const std::string_view> names);

// ---------------------------------------------------------------- choices
// A choice among named values is an enum whose enumerators are 0..N-1 and a
// function found by argument-dependent lookup naming them in that order:
//
//   enum class Mode { Preview, Final };
//   inline constexpr std::array<std::string_view, 2> kModeNames{"preview", "final"};
//   inline std::span<const std::string_view> choice_names(Mode) { return kModeNames; }
//
// It is written as the string of its name and read back from it.
template <class E>
concept Choice = std::is_enum_v<E> && requires(E e) {
  { choice_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

// A record: a type with `static std::expected<T, std::string> from_json(const Json&)`
// (normally written with RecordReader) and `Json to_json() const`.
template <class T>
concept ReadableRecord = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
};
template <class T>
concept WritableRecord = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<Json>;
};
// A record described once by its members (util/record.h), from which its
// reading and writing are derived when it has no hand-written ones.
template <class T>
concept DescribedRecord = requires {
  { T::describe().name } -> std::convertible_to<std::string_view>;
};
template <DescribedRecord R>
[[nodiscard]] Json encode_described(const R& value);
template <DescribedRecord R>
void write_described(std::string& out, const R& value);
template <DescribedRecord R>
[[nodiscard]] std::expected<R, std::string> decode_described(const Json& j);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
inline constexpr bool kAlwaysFalse = false;
// A choice of alternatives written as whichever one it holds.
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {
  template <class Pred>
  static constexpr bool all = (Pred::template value<A> && ...);
};

[[nodiscard]] std::expected<std::string, std::string> decode_string(const Json& j);
[[nodiscard]] std::expected<bool, std::string> decode_bool(const Json& j);
[[nodiscard]] std::expected<double, std::string> decode_double(const Json& j);
[[nodiscard]] std::expected<Json, std::string> decode_any(const Json& j);
// `name` is the expectation: "i64", "u32", ...
[[nodiscard]] std::expected<std::int64_t, std::string> decode_signed(const Json& j, std::int64_t min,
                                                                     std::int64_t max,
                                                                     std::string_view name);
[[nodiscard]] std::expected<std::uint64_t, std::string> decode_unsigned(const Json& j,
                                                                        std::uint64_t max,
                                                                        std::string_view name);
[[nodiscard]] std::expected<std::size_t, std::string> decode_choice(
    const Json& j, std::span<const std::string_view> names);
[[nodiscard]] std::string invalid_sequence(const Json& j);
[[nodiscard]] Json encode_double(double d);
// Whether compact() writes `text` as it stands between its quotes: valid
// UTF-8 with nothing to escape.
[[nodiscard]] bool is_plain_text(std::string_view text);
// compact() of a text, of a decimal, of any value.
void write_string(std::string& out, std::string_view text);
void write_double(std::string& out, double d);
void write_json(std::string& out, const Json& value);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// ---------------------------------------------------------------- decoding
// Supported: std::string, bool, every integer type (range-checked; the
// expectation is named i64, u32, ...), double (integers accepted), Json (any
// value, duplicate marks removed), std::optional<T> (null -> absent),
// std::vector<T>, choices, and records (T::from_json, else described ones).
// Texts: "invalid type: integer `5`, expected a string",
//        "invalid value: integer `-1`, expected u64", "invalid type: map, expected a sequence".
template <class T>
[[nodiscard]] std::expected<T, std::string> decode(const Json& j) {
  if constexpr (std::is_same_v<T, Json>) {
    return detail::decode_any(j);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::decode_string(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::decode_bool(j);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::decode_double(j);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = detail::decode_signed(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_integral_v<T>) {
    auto v = detail::decode_unsigned(j, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto v = decode<typename T::value_type>(j);
    if (!v) return std::unexpected(std::move(v.error()));
    return T{std::move(*v)};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) return std::unexpected(detail::invalid_sequence(j));
    T out;
    out.reserve(j.size());
    for (const auto& element : j) {
      auto v = decode<typename T::value_type>(element);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (Choice<T>) {
    auto index = detail::decode_choice(j, choice_names(T{}));
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<T>(*index);
  } else if constexpr (ReadableRecord<T>) {
    return T::from_json(j);
  } else if constexpr (DescribedRecord<T>) {
    return decode_described<T>(j);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
  }
}

// ---------------------------------------------------------------- writing straight to text

// A result answered as its text written ahead (prewritten()) rather than as
// a built value: for the long lists, where building the value and writing it
// cost as much as reading the rows.
template <class T>
struct Prewritten {
  T value;
};
// A result answered as its compact text, written in pieces by its producer
// as it goes (so that no value of T is ever held whole) and moved into the
// answer without a copy; T names its form.
template <class T>
struct WrittenAhead {
  std::vector<std::string> pieces;
};
namespace detail {
template <class T>
struct IsPrewritten : std::false_type {};
template <class T>
struct IsPrewritten<Prewritten<T>> : std::true_type {};
template <class T>
struct IsWrittenAhead : std::false_type {};
template <class T>
struct IsWrittenAhead<WrittenAhead<T>> : std::true_type {
  using Form = T;
};
}  // namespace detail

// The text compact(encode(value)) gives, written straight from the value.
template <class T>
void write_text(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    detail::write_json(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::write_double(out, static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    detail::write_string(out, std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write_text(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write_text(out, element);
    }
    out += ']';
  } else if constexpr (detail::IsVariant<T>::value) {
    std::visit([&out](const auto& held) { write_text(out, held); }, value);
  } else if constexpr (Choice<T>) {
    detail::write_string(out, choice_names(value)[static_cast<std::size_t>(value)]);
  } else if constexpr (WritableRecord<T>) {
    detail::write_json(out, value.to_json());
  } else if constexpr (DescribedRecord<T>) {
    write_described(out, value);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
  }
}

template <class T>
[[nodiscard]] std::string write_text(const T& value) {
  std::string out;
  write_text(out, value);
  return out;
}

// ---------------------------------------------------------------- encoding
// The writing counterpart of decode<T>: absent optionals and non-finite
// decimals become null, lists arrays, choices their name, records to_json().
template <class T>
[[nodiscard]] Json encode(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::encode_double(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return Json(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Json(std::string(std::string_view(value)));
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? encode(*value) : Json(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(encode(element));
    return out;
  } else if constexpr (detail::IsVariant<T>::value) {
    return std::visit([](const auto& held) { return encode(held); }, value);
  } else if constexpr (detail::IsPrewritten<T>::value) {
    return prewritten(write_text(value.value));
  } else if constexpr (detail::IsWrittenAhead<T>::value) {
    return prewritten(value.pieces);
  } else if constexpr (Choice<T>) {
    auto names = choice_names(value);
    return Json(std::string(names[static_cast<std::size_t>(value)]));
  } else if constexpr (WritableRecord<T>) {
    return value.to_json();
  } else if constexpr (DescribedRecord<T>) {
    return encode_described(value);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
  }
}

// ---------------------------------------------------------------- records

// Reads one record from an object (members in any order, unknown members
// skipped whatever their value, optional members missing or null -> absent)
// or from an array of its member values in declaration order.
//
//   static std::expected<CabinetInfo, std::string> from_json(const Json& j) {
//     json::RecordReader r(j, "CabinetInfo", kCabinetInfoMembers);
//     CabinetInfo c;
//     r.optional("id", c.id);
//     r.required("practitioner_id", p.practitioner_id);   // (a required member)
//     return r.finish(std::move(c));
//   }
//
// `members` lists every member in declaration order; it must outlive the
// reader (a constexpr array). Each member is then read once with required()
// or optional(), in any order.
//
// When several things are wrong, the text is the one a reader going through
// the input in order meets first: a mistyped or repeated member, earliest in
// the input first; then the first missing member in declaration order. In the
// array form every member must be there (nulls for absent optionals); too few
// values give "invalid length N, expected struct Name with M elements", too
// many "invalid length N, expected fewer elements in array".
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record,
               std::span<const std::string_view> members);
  // The reader keeps a reference: it cannot read from a temporary.
  RecordReader(Json&&, std::string_view, std::span<const std::string_view>) = delete;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  template <class T>
  RecordReader& required(std::string_view name, T& out) {
    static_assert(!detail::IsOptional<T>::value, "optional members are read with optional()");
    Slot slot = find(name, true);
    if (slot.value == nullptr) return *this;
    auto decoded = decode<T>(*slot.value);
    if (decoded) {
      out = std::move(*decoded);
    } else {
      fail(slot.at, std::move(decoded.error()));
    }
    return *this;
  }

  template <class T>
  RecordReader& optional(std::string_view name, std::optional<T>& out) {
    Slot slot = find(name, false);
    if (slot.value == nullptr || slot.value->is_null()) {
      out.reset();
      return *this;
    }
    auto decoded = decode<T>(*slot.value);
    if (decoded) {
      out = std::move(*decoded);
    } else {
      fail(slot.at, std::move(decoded.error()));
    }
    return *this;
  }

  // The record, or the text of the first error.
  template <class R>
  [[nodiscard]] std::expected<R, std::string> finish(R record) {
    check_extra_values();
    if (error_) return std::unexpected(std::move(error_->text));
    return record;
  }

  [[nodiscard]] bool failed() const { return error_.has_value(); }

 private:
  // Errors are ranked by where a reader going through the input in order
  // would meet them.
  struct Rank {
    int phase = 0;  // -1 the record itself, 0 a member in input order, 1 missing
    std::size_t position = 0;
    std::size_t tie = 0;
    auto operator<=>(const Rank&) const = default;
  };
  struct Slot {
    const Json* value = nullptr;  // nullptr: missing (any error already noted)
    Rank at;
  };
  struct Error {
    Rank at;
    std::string text;
  };

  Slot find(std::string_view name, bool required);
  void fail(Rank at, std::string text);
  void check_extra_values();

  enum class Form : std::uint8_t { Object, Array, Invalid };
  const Json& value_;
  std::string_view record_;
  std::span<const std::string_view> members_;
  Form form_ = Form::Invalid;
  const Json* marks_ = nullptr;
  std::optional<Error> error_;
};

// "struct Name with 7 elements" ("1 element")
[[nodiscard]] std::string struct_with_elements(std::string_view record, std::size_t count);

// ---------------------------------------------------------------- command arguments

// The arguments of one command call: the call's JSON payload (normally an
// object whose members are the argument keys) or a mark that the call carried
// raw bytes. Each argument is decoded by its key; a failure is the complete
// rejection text of the call:
//   invalid args `K` for command `C`: <cause>
// with the cause "command C missing required key K", "command C expected a
// value for key K but the IPC call used a bytes payload", or the decoder's
// text. Members that name no argument are never read.
class Args {
 public:
  Args(std::string command, Json payload);
  [[nodiscard]] static Args bytes_payload(std::string command);

  const std::string& command() const { return command_; }
  bool has_bytes_payload() const { return !payload_.has_value(); }

  // Wipes every text of the payload (passwords and codes arrive as texts),
  // for when the call is done.
  void wipe_texts();

  // The member must be there; null is decoded like any value (and refused by
  // every type but Json).
  template <class T>
  [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
    static_assert(!detail::IsOptional<T>::value, "optional arguments are read with optional()");
    auto member = lookup(key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::unexpected(reject(key, missing_cause(key)));
    auto decoded = decode<T>(**member);
    if (!decoded) return std::unexpected(reject(key, decoded.error()));
    return std::move(*decoded);
  }

  // A missing member and a null member both mean "not given".
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto member = lookup(key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
    auto decoded = decode<T>(**member);
    if (!decoded) return std::unexpected(reject(key, decoded.error()));
    return std::optional<T>{std::move(*decoded)};
  }

 private:
  struct BytesTag {};
  Args(std::string command, BytesTag) : command_(std::move(command)) {}
  // The member (nullptr when missing), or the rejection of a bytes payload.
  [[nodiscard]] std::expected<const Json*, std::string> lookup(std::string_view key) const;
  [[nodiscard]] std::string missing_cause(std::string_view key) const;
  [[nodiscard]] std::string reject(std::string_view key, std::string_view cause) const;

  std::string command_;
  std::optional<Json> payload_;  // nullopt: the call carried raw bytes
};

}  // namespace tolvarin::json
