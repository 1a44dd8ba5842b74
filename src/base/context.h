// The run context: a cancellable context with a deadline.
//
// Created once per run by the entry and shared by every task. Cancel() may be called
// any number of times from any thread; only the first has an effect. The context is
// "done" once it has been cancelled or its deadline has passed.
//
// Thread-safety: all operations are safe for concurrent access.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace kestrelix::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that expires at `deadline`.
  [[nodiscard]] static std::shared_ptr<Context> WithDeadline(Clock::time_point deadline);
  // A context that expires `timeout` after now; the nanosecond count saturates at the
  // limits of a signed 64-bit integer.
  [[nodiscard]] static std::shared_ptr<Context> WithTimeout(std::chrono::nanoseconds timeout);
  // A context that never expires (tests, and callers that need none).
  static std::shared_ptr<Context> Background();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Done() const;
  // Absent while running; CanceledError() or DeadlineExceededError() once done.
  Error Err() const;
  Clock::time_point Deadline() const { return deadline_; }

  // Blocks until the context is done or `d` has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the context is cancelled (not on expiry: a deadline can be
  // watched with Deadline()). Runs it at once when already cancelled. The returned id
  // removes a callback that has not run yet. Callbacks run on the cancelling thread and
  // must not call back into this context's registration functions.
  std::uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(std::uint64_t id);

  // The identity errors of a done context ("context canceled", "context deadline exceeded").
  static const Error& CanceledError();
  static const Error& DeadlineExceededError();

 private:
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}

  const Clock::time_point deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool canceled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace kestrelix::base
