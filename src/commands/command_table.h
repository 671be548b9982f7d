#pragma once
// The named commands the interface can call, each with the way it is started.
// Command families register theirs through one function each (see
// commands/registry.h); the dispatcher only looks names up here.
//
// A task command with JSON arguments is written as a body taking its decoded
// arguments in parameter order, each named by its key:
//
//   void register_settings_commands(app::CommandTable& table) {
//     table.task("set_app_setting", {"key", "value"},
//                [](app::CommandContext& c, std::string key, std::string value) {
//                  return write_command(c, kSettings, {}, [&](db::Connection& conn) {
//                    return settings::store(conn, key, value);
//                  });
//                });
//   }
//
// Every argument is decoded before the body runs; the first one that is
// missing or does not decode rejects the call with
// "invalid args `K` for command `C`: <cause>". A std::optional parameter is
// an optional argument (missing and null both mean "not given"). The body may
// return CommandResult<T> (errors as the one-member CommandError object),
// std::expected<T, std::string> (errors as a plain JSON text), a plain value
// or nothing.
//
// Every argument and every result must have a described form (a number, a
// text, a boolean, a choice, a record with describe(), or an optional, list
// or variant of those): the interface's contract is generated from them, so a
// command whose record is read or written by hand only, or that answers a
// hand-made Answer, does not compile. The one way around it, add() with a
// signature written out, is for the transports' own facilities.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/app_handle.h"
#include "util/command_error.h"
#include "util/json.h"
#include "util/record.h"
#include "util/secret.h"
#include "util/typescript.h"

namespace tolvarin::app {

struct AppState;
using Json = json::Json;

// What a call is settled with: its JSON result, or the JSON value it is
// rejected with (a CommandError object or a plain text).
using Answer = std::expected<Json, Json>;

// What a command's body receives.
struct CommandContext {
  std::string_view command;
  AppState& state;
  AppHandle& app;
  const json::Args& args;
  // Shares of the state and of the application handle, for work that
  // outlives the call (a worker started by the command).
  const std::shared_ptr<AppState>& state_share;
  const std::shared_ptr<AppHandle>& app_share;
};

using CommandHandler = std::function<Answer(CommandContext&)>;

enum class CommandMode : std::uint8_t {
  Task,    // runs on a thread of its own; the dispatcher does not wait
  Inline,  // answered at once on the dispatching thread (must not block)
};

// A command's TypeScript signature for the interface's generated contract:
// the argument object's type and the result's type.
struct CommandSignature {
  std::string args;
  std::string result;
};
using SignatureWriter = std::function<CommandSignature(json::TypeScript&)>;

struct CommandEntry {
  std::string name;
  CommandMode mode;
  CommandHandler handler;
  SignatureWriter signature;
};

// ---- Turning a body's outcome into an answer -----------------------------

inline Answer reject_text(std::string text) { return std::unexpected(Json(std::move(text))); }
inline Answer reject(const CommandError& error) { return std::unexpected(error.to_json()); }

namespace detail {
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

template <class R>
Answer to_answer(R&& outcome) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Answer>) {
    return std::forward<R>(outcome);
  } else if constexpr (detail::IsExpected<T>::value) {
    using V = typename T::value_type;
    using E = typename T::error_type;
    static_assert(std::is_same_v<E, CommandError> || std::is_same_v<E, std::string>,
                  "a command rejects with a CommandError or a plain text");
    if (!outcome) {
      if constexpr (std::is_same_v<E, CommandError>) {
        return reject(outcome.error());
      } else {
        return reject_text(std::move(outcome.error()));
      }
    }
    if constexpr (std::is_void_v<V>) {
      return Json(nullptr);
    } else if constexpr (json::detail::IsWrittenAhead<V>::value) {
      // The pieces move into the answer as they are.
      return json::prewritten(std::move(outcome->pieces));
    } else {
      return json::encode(*outcome);
    }
  } else {
    return json::encode(outcome);
  }
}

namespace detail {

template <class T>
struct CallTraits : CallTraits<decltype(&T::operator())> {};
template <class R, class C, class... A>
struct CallTraits<R (C::*)(CommandContext&, A...) const> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class C, class... A>
struct CallTraits<R (C::*)(CommandContext&, A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct CallTraits<R (*)(CommandContext&, A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool has_typescript_form();
struct HasTypescriptForm {
  template <class T>
  static constexpr bool value = has_typescript_form<T>();
};

template <class T>
void decode_argument(const json::Args& args, std::string_view key, std::optional<T>& out,
                     std::optional<std::string>& failure) {
  if (failure) return;
  std::expected<T, std::string> decoded = [&]() -> std::expected<T, std::string> {
    if constexpr (IsOptional<T>::value) {
      return args.optional<typename T::value_type>(key);
    } else {
      return args.required<T>(key);
    }
  }();
  if (decoded) {
    out.emplace(std::move(*decoded));
    // What the move left behind may still hold the text (a password).
    if constexpr (std::is_same_v<T, std::string>) util::secure_wipe(*decoded);
  } else {
    failure = std::move(decoded.error());
  }
}

// Wipes a decoded text argument once the body is done with it.
template <class T>
void wipe_argument(std::optional<T>& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value) util::secure_wipe(*value);
  }
}

template <class F, class... A, std::size_t... I>
Answer call_decoded(CommandContext& c, std::span<const std::string> keys, F& body, std::tuple<A...>*,
                    std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> values;
  std::optional<std::string> failure;
  // Left to right: the first argument that fails is the one reported.
  (decode_argument(c.args, keys[I], std::get<I>(values), failure), ...);
  if (failure) return reject_text(std::move(*failure));
  Answer answer = [&]() -> Answer {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, CommandContext&, A...>>) {
      body(c, std::move(*std::get<I>(values))...);
      return Json(nullptr);
    } else {
      return to_answer(body(c, std::move(*std::get<I>(values))...));
    }
  }();
  (wipe_argument(std::get<I>(values)), ...);
  return answer;
}

// Whether a value of T has a described form (and so a TypeScript type in the
// interface's contract). A bare JSON value is allowed as "unknown" for test
// fixtures; the contract's test refuses it in the program's own tables.
template <class T>
constexpr bool has_typescript_form() {
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                std::is_convertible_v<const T&, std::string_view> || json::Choice<T> || json::DescribedRecord<T> ||
                std::is_same_v<T, json::AnyValue>) {
    return true;
  } else if constexpr (IsOptional<T>::value || json::detail::IsVector<T>::value) {
    return has_typescript_form<typename T::value_type>();
  } else if constexpr (json::detail::IsVariant<T>::value) {
    return json::detail::IsVariant<T>::template all<HasTypescriptForm>;
  } else if constexpr (json::detail::IsPrewritten<T>::value) {
    return has_typescript_form<decltype(T::value)>();
  } else if constexpr (json::detail::IsWrittenAhead<T>::value) {
    return has_typescript_form<typename json::detail::IsWrittenAhead<T>::Form>();
  } else {
    return false;
  }
}

// The TypeScript type of a value of T.
template <class T>
std::string typescript_of(json::TypeScript& ts, json::Direction direction) {
  static_assert(has_typescript_form<T>(),
                "every command argument and result needs a described form: give the record describe() "
                "(util/record.h) instead of writing its JSON by hand");
  return ts.type_of<T>(direction);
}

// The result's TypeScript type for a body returning R.
template <class R>
std::string result_typescript(json::TypeScript& ts) {
  using T = std::remove_cvref_t<R>;
  static_assert(!std::is_same_v<T, Answer>, "a command answers a typed value, not a hand-made Answer");
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else if constexpr (IsExpected<T>::value) {
    if constexpr (std::is_void_v<typename T::value_type>) {
      return "null";
    } else {
      return typescript_of<typename T::value_type>(ts, json::Direction::Result);
    }
  } else {
    return typescript_of<T>(ts, json::Direction::Result);
  }
}

template <class F, class... A, std::size_t N, std::size_t... I>
CommandSignature typed_signature(json::TypeScript& ts, const std::string_view (&keys)[N], std::tuple<A...>*,
                                 std::index_sequence<I...>) {
  std::string args = "{";
  auto one = [&]<class T>(std::string_view key, std::type_identity<T>) {
    args += args.size() == 1 ? " " : "; ";
    args += key;
    args += IsOptional<T>::value ? "?: " : ": ";
    args += typescript_of<T>(ts, json::Direction::Argument);
  };
  (one(keys[I], std::type_identity<A>{}), ...);
  args += N == 0 ? "}" : " }";
  return {std::move(args), result_typescript<std::invoke_result_t<F&, CommandContext&, A...>>(ts)};
}

template <class F, std::size_t N>
SignatureWriter typed_signature_writer(const std::string_view (&keys)[N]) {
  using ArgTuple = typename CallTraits<F>::Args;
  std::array<std::string_view, N> copied{};
  for (std::size_t i = 0; i < N; ++i) copied[i] = keys[i];
  return [copied](json::TypeScript& ts) {
    std::string_view again[N];
    for (std::size_t i = 0; i < N; ++i) again[i] = copied[i];
    return typed_signature<F>(ts, again, static_cast<ArgTuple*>(nullptr), std::make_index_sequence<N>{});
  };
}

template <class F, std::size_t N>
CommandHandler typed_handler(const std::string_view (&keys)[N], F body) {
  using ArgTuple = typename CallTraits<F>::Args;
  static_assert(std::tuple_size_v<ArgTuple> == N, "one key per JSON argument, in parameter order");
  std::vector<std::string> names(std::begin(keys), std::end(keys));
  return [names = std::move(names), body = std::move(body)](CommandContext& c) mutable -> Answer {
    return call_decoded(c, names, body, static_cast<ArgTuple*>(nullptr), std::make_index_sequence<N>{});
  };
}

}  // namespace detail

// ---- The table -----------------------------------------------------------

class CommandTable {
 public:
  enum class Names : std::uint8_t {
    Core,      // lower-case ASCII words joined by "_", 11 to 36 characters
    Facility,  // "plugin:<facility>|<command>"
  };

  explicit CommandTable(Names names = Names::Core) : names_(names) {}

  // Registers `name`. A name that breaks the table's naming rule or is
  // already taken is a programming error and ends the program.
  // `signature` may be left out only by tables that never reach the
  // interface's contract (tests' fixtures); the program's own tables are
  // checked for it.
  void add(std::string name, CommandMode mode, CommandHandler handler, SignatureWriter signature = {});

  // A task command with no JSON argument.
  template <class F>
  void task(std::string name, F body) {
    add(std::move(name), CommandMode::Task, wrap(std::move(body)), untyped_signature<F>());
  }

  // A task command whose JSON arguments are decoded by `keys`, in order.
  template <class F, std::size_t N>
  void task(std::string name, const std::string_view (&keys)[N], F body) {
    add(std::move(name), CommandMode::Task, detail::typed_handler(keys, std::move(body)),
        detail::typed_signature_writer<F>(keys));
  }

  // A command answered at once on the dispatching thread; it must not block.
  template <class F>
  void inline_command(std::string name, F body) {
    add(std::move(name), CommandMode::Inline, wrap(std::move(body)), untyped_signature<F>());
  }
  template <class F, std::size_t N>
  void inline_command(std::string name, const std::string_view (&keys)[N], F body) {
    add(std::move(name), CommandMode::Inline, detail::typed_handler(keys, std::move(body)),
        detail::typed_signature_writer<F>(keys));
  }

  // Exact, case-sensitive lookup; nothing is allocated.
  const CommandEntry* find(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }
  std::span<const CommandEntry> entries() const { return entries_; }

 private:
  // A body that takes only the context takes no argument.
  template <class F>
  static SignatureWriter untyped_signature() {
    return [](json::TypeScript& ts) {
      return CommandSignature{"Record<string, never>",
                              detail::result_typescript<std::invoke_result_t<F&, CommandContext&>>(ts)};
    };
  }

  template <class F>
  static CommandHandler wrap(F body) {
    return [body = std::move(body)](CommandContext& c) mutable -> Answer {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, CommandContext&>>) {
        body(c);
        return Json(nullptr);
      } else {
        return to_answer(body(c));
      }
    };
  }

  Names names_;
  std::vector<CommandEntry> entries_;  // sorted by name
};

}  // namespace tolvarin::app
