#pragma once
// Handing work to the thread that runs the windows (GLib's default main
// context), from any thread.
#include <functional>
#include <future>
#include <type_traits>

namespace tolvarin::desktop {

// Runs `work` on the window thread: at once when called there, else as soon
// as that thread's loop gets to it.
void on_main_thread(std::function<void()> work);

// Runs `work` on the window thread's next turn, even when called there.
void on_main_thread_later(std::function<void()> work);

bool is_main_thread();

// Runs `work` on the window thread and waits for its result.
template <class F>
auto on_main_thread_and_wait(F work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (is_main_thread()) return work();
  std::promise<R> done;
  auto result = done.get_future();
  on_main_thread([&] {
    if constexpr (std::is_void_v<R>) {
      work();
      done.set_value();
    } else {
      done.set_value(work());
    }
  });
  return result.get();
}

}  // namespace tolvarin::desktop
