/*
 * Combines a mutex-guarded cancel flag with a fixed deadline to tell tasks when to stop. Cancel
 * sets the flag once, wakes the waiters and then runs the registered callbacks. Expiry raises no
 * event: Done, Err and WaitFor find it by reading the clock. When a context is both cancelled and
 * expired, Err reports the cancellation.
 */
#include "base/context.h"

#include <limits>
#include <vector>

namespace kestrelix::base {

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point deadline) {
  return std::shared_ptr<Context>(new Context(deadline));
}

std::shared_ptr<Context> Context::WithTimeout(std::chrono::nanoseconds timeout) {
  // Saturate instead of overflowing the clock's representation.
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  long long at;
  // A positive clock reading plus nanoseconds::max() overflows and becomes time_point::max(),
  // instead of wrapping into the past.
  if (__builtin_add_overflow(now, timeout.count(), &at)) {
    return WithDeadline(timeout.count() < 0 ? Clock::time_point::min() : Clock::time_point::max());
  }
  return WithDeadline(
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at))));
}

std::shared_ptr<Context> Context::Background() { return WithDeadline(Clock::time_point::max()); }

void Context::Cancel() {
  std::map<std::uint64_t, std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (canceled_) return;
    canceled_ = true;
    // Taken out under the lock and run after it is released, so a callback may call Done() or
    // Err() without deadlock. From here on RemoveOnCancel can no longer stop them.
    fns.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : fns) fn();
}

bool Context::Done() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (canceled_) return true;
  }
  return Clock::now() >= deadline_;
}

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (canceled_) return CanceledError();
  }
  if (Clock::now() >= deadline_) return DeadlineExceededError();
  return Error();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto now = Clock::now();
  auto until = (d >= Clock::time_point::max() - now) ? Clock::time_point::max() : now + d;
  if (deadline_ < until) until = deadline_;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [&] { return canceled_; });
  // Done() locks mu_ again, and std::mutex is not recursive.
  lock.unlock();
  return Done();
}

std::uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!canceled_) {
      const auto id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 never names a registered callback and removing it does nothing.
  return 0;
}

void Context::RemoveOnCancel(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

const Error& Context::CanceledError() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& Context::DeadlineExceededError() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

}  // namespace kestrelix::base
