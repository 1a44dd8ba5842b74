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
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/event_loop.h"

namespace kestrelix::net {

namespace detail {

// Where a task keeps its value, and how a detached task hands it over. A large value is
// allocated when the task returns, so a frame that waits does not carry room for it.
template <typename T>
struct TaskValue {
  static constexpr bool kInline = sizeof(T) <= 32;
  std::conditional_t<kInline, std::optional<T>, std::unique_ptr<T>> value;
  std::function<void(T)>* on_done = nullptr;  // set by Spawn, owned by the promise
  void return_value(T v) {
    if constexpr (kInline) {
      value.emplace(std::move(v));
    } else {
      value = std::make_unique<T>(std::move(v));
    }
  }
  T Take() { return std::move(*value); }
  void Done() {
    if (*on_done) (*on_done)(std::move(*value));
  }
};

template <>
struct TaskValue<void> {
  std::function<void()>* on_done = nullptr;
  void return_void() {}
  void Take() {}
  void Done() {
    if (*on_done) (*on_done)();
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskValue<T> {
    std::coroutine_handle<> continuation;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        promise_type& p = h.promise();
        if (p.continuation) return p.continuation;
        // Detached (Spawn): hand the value over, then free the frame.
        if (p.on_done != nullptr) {
          auto* on_done = p.on_done;
          p.Done();
          delete on_done;
          h.destroy();
        }
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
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
  T await_resume() { return h_.promise().Take(); }

 private:
  template <typename U, typename F>
  friend void Spawn(Task<U> task, F done);
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Runs `task` now, on the calling thread (which must be a loop's, or the task must not
// await), and calls `done` (a function of the task's value, or of nothing for
// Task<void>; may be empty) when it ends. Nobody waits for it; its frame frees itself.
template <typename T, typename F>
void Spawn(Task<T> task, F done) {
  auto h = std::exchange(task.h_, {});
  if constexpr (std::is_void_v<T>) {
    h.promise().on_done = new std::function<void()>(std::move(done));
  } else {
    h.promise().on_done = new std::function<void(T)>(std::move(done));
  }
  h.resume();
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
    Spawn(make(), std::function<void(T)>([done](T v) { done->set_value(std::move(v)); }));
  });
  return value.get();
}

// co_await Completion<T>(loop, start): calls start(done) and suspends; `done` (a function of
// T) must be called exactly once, from any thread, and the coroutine then resumes on
// `loop` with that value. The bridge from callback-style operations (a vote that reports
// on its own loop, blocking work on another thread) back to a coroutine.
template <typename T>
struct Completion {
  Completion(EventLoop& l, std::function<void(std::function<void(T)>)> s)
      : loop(l), start(std::move(s)) {}

  EventLoop& loop;
  std::function<void(std::function<void(T)>)> start;
  std::optional<T> value;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    start([this, h](T v) {
      // Posted even from the loop itself: the operation's own frame unwinds first.
      loop.Post([this, h, v = std::move(v)]() mutable {
        value.emplace(std::move(v));
        h.resume();
      });
    });
  }
  T await_resume() { return std::move(*value); }
};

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
