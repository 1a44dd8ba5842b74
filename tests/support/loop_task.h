// Test support: running code on an event loop from a test's thread, and a task kept so
// that a test can destroy it while it waits.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <future>

#include "net/coro.h"
#include "net/event_loop.h"

namespace kestrelix::testing {

// Runs `fn` on `loop` and waits for it.
inline void OnLoop(net::EventLoop& loop, const std::function<void()>& fn) {
  std::promise<void> done;
  loop.Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// A coroutine that starts at once and keeps its frame at its end: `h.destroy()` on the
// loop ends it wherever it waits, taking the awaited task's frame with it.
struct KeptTask {
  struct promise_type {
    KeptTask get_return_object() {
      return KeptTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

// Awaits `t` inside a KeptTask. Call on the task's loop.
template <typename T>
KeptTask Keep(net::Task<T> t) {
  (void)co_await t;
}

}  // namespace kestrelix::testing
