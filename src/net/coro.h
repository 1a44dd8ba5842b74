// Coroutines on the event loops: a lazy Task<T> that a caller co_awaits, Spawn() to start
// one without a waiting caller, Completion to await a callback, SleepUntil for a timer.
//
// A Task starts when awaited and resumes its awaiter when it returns (symmetric transfer,
// so chains of tasks do not grow the stack). A task runs on the loop that resumed it;
// the awaitables of this code base resume on the loop they were started from, so a
// coroutine started on a loop stays there and touches its state from that thread only.
//
// The lifetime rule. A suspended coroutine may be destroyed at any suspension point (its
// owner destroys the Task; a parent's frame takes its awaited child's with it), on its
// loop's thread. So every awaiter holds each registration it makes - a timer, a
// descriptor watch, a budget wait, a callback posted back from another thread - in a
// net::Registration member (event_loop.h), whose destructor guarantees that the callback
// will not run afterwards: destroying the frame destroys the awaiter, which withdraws
// everything, and nothing resumes freed memory. A callback given to a registration may
// therefore capture the awaiter (`this`) and the coroutine handle, and nothing that
// outlives them needs a lifeline of its own. An operation that hands its result over from
// another thread does it through EventLoop::PostBack, never through a bare Post. Each
// awaiter here, and every awaiter elsewhere in the code base, obeys this rule; the
// lifetime tests destroy a frame suspended in each one under the address sanitizer.
//
// Two more rules for coroutine functions:
//  - arguments are taken by value: a reference would outlive its referent once the
//    caller moves on;
//  - an awaiter with members that own memory or registrations is a named local, never a
//    braced temporary inside the co_await expression: g++ 12 may destroy such a temporary
//    twice.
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

// co_await Completion<T>(loop, start): calls start(done) and suspends; `done` (a function of
// T) is called once, from any thread, and the coroutine then resumes on `loop` with that
// value. The bridge from callback-style operations (a vote that reports on its own loop,
// blocking work on another thread) back to a coroutine. Await it on `loop`. Destroying the
// suspended frame withdraws the resumption; a later `done` then only drops its value.
template <typename T>
class Completion {
 public:
  Completion(EventLoop& l, std::function<void(std::function<void(T)>)> s)
      : loop_(l), start_(std::move(s)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto cell = std::make_shared<std::optional<T>>();
    // Posted even from the loop itself: the operation's own frame unwinds first.
    auto [reg, post] = loop_.PostBack([this, h, cell] {
      value_ = std::move(*cell);
      h.resume();
    });
    back_ = std::move(reg);
    start_([cell, post = std::move(post)](T v) {
      cell->emplace(std::move(v));  // before the post: the loop reads it after
      post();
    });
  }
  T await_resume() { return std::move(*value_); }

 private:
  EventLoop& loop_;
  std::function<void(std::function<void(T)>)> start_;
  std::optional<T> value_;
  Registration back_;
};

// co_await SleepUntil(loop, when): resumes on `loop` at `when`. Await it on `loop`.
class SleepUntil {
 public:
  SleepUntil(EventLoop& l, EventLoop::Clock::time_point w) : loop_(l), when_(w) {}
  bool await_ready() const { return EventLoop::Clock::now() >= when_; }
  void await_suspend(std::coroutine_handle<> h) {
    timer_ = loop_.Timer(when_, [h] { h.resume(); });
  }
  void await_resume() const {}

 private:
  EventLoop& loop_;
  EventLoop::Clock::time_point when_;
  Registration timer_;
};

}  // namespace kestrelix::net
