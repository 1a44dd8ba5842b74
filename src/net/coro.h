// Coroutines on the event loops: a lazy Task<T> that a caller co_awaits, Spawn() to start
// one without a waiting caller, and SleepUntil() for a timer.
//
// A Task starts when awaited and resumes its awaiter when it returns (symmetric transfer,
// so chains of tasks do not grow the stack). A task runs on the loop that resumed it;
// the awaitables of this code base resume on the loop they were started from, so a
// coroutine started on a loop stays there and touches its state from that thread only.
// Coroutine functions take their arguments by value: a reference would outlive its
// referent once the caller moves on.
#pragma once

#include <coroutine>
#include <exception>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "net/event_loop.h"

namespace kestrelix::net {

template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto c = h.promise().continuation;
        return c ? c : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { std::terminate(); }
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  T await_resume() { return std::move(*h_.promise().value); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

// A coroutine that starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

template <typename T>
Detached RunDetached(Task<T> task, std::function<void(T)> done) {
  T value = co_await task;
  if (done) done(std::move(value));
}

}  // namespace detail

// Runs `task` now, on the calling thread (which must be a loop's, or the task must not
// await), and calls `done` with its value when it ends. Nobody waits for it.
template <typename T>
void Spawn(Task<T> task, std::function<void(T)> done = nullptr) {
  detail::RunDetached(std::move(task), std::move(done));
}

// Runs the task that `make` returns on `loop` and waits on the calling thread for its
// value: the blocking face of a coroutine, for callers that are threads. The wait has no
// bound of its own; the task's own deadlines bound it. Never call it on a loop's thread
// (the loop would wait for itself).
template <typename T>
T BlockOn(EventLoop& loop, std::function<Task<T>()> make) {
  if (loop.InLoop()) std::abort();
  auto done = std::make_shared<std::promise<T>>();
  auto value = done->get_future();
  loop.Post([make = std::move(make), done] {
    Spawn<T>(make(), [done](T v) { done->set_value(std::move(v)); });
  });
  return value.get();
}

// co_await SleepUntil(loop, when): resumes on `loop` at `when`.
struct SleepUntil {
  EventLoop& loop;
  EventLoop::Clock::time_point when;
  bool await_ready() const { return EventLoop::Clock::now() >= when; }
  void await_suspend(std::coroutine_handle<> h) {
    loop.AddTimer(when, [h] { h.resume(); });
  }
  void await_resume() const {}
};

}  // namespace kestrelix::net
