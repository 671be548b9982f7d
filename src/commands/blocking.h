#pragma once
// Hands a command's blocking closure (all its SQL, file or key work) to the
// bounded blocking pool and waits for it on the command's own thread. A
// closure that could not run or threw becomes Internal "[<command>] <cause>".
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/blocking_pool.h"
#include "util/command_error.h"

namespace tolvarin::commands {

namespace detail {
template <class T>
struct CommandResultOf {
  using type = CommandResult<T>;
};
template <class T>
struct CommandResultOf<CommandResult<T>> {
  using type = CommandResult<T>;
};
}  // namespace detail

// `f` returns CommandResult<T> or a plain T; the answer is CommandResult<T>.
template <class F>
typename detail::CommandResultOf<std::invoke_result_t<F>>::type run_blocking_command(std::string_view command, F&& f) {
  using R = std::invoke_result_t<F>;
  auto joined = util::run_blocking(std::forward<F>(f));
  if (!joined) return std::unexpected(CommandError::internal(command, joined.error()));
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*joined);
  }
}

}  // namespace tolvarin::commands
