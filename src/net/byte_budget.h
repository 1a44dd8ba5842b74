// A budget of body bytes: the HTTP answers that are held whole until they are decoded (the
// lookups' JSON and XML) hold, all fetches of the process together, at most the budget's
// capacity. A fetch reserves its body cap before its exchange starts and gives it back when
// the fetch ends; a fetch that finds no room waits, first come first served, until room
// frees or its own deadline, as a fetch waits for a descriptor slot (fd_budget.h). Answers
// read as a stream (HttpRequest::sink) reserve nothing: what their reader keeps is bounded
// by the reader.
//
// Thread-safety: safe for concurrent use. Asynchronous waiters are answered on their loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "net/budget_wait.h"
#include "net/event_loop.h"

namespace kestrelix::net {

// Bytes of bodies held whole by all fetches in flight at once.
inline constexpr std::size_t kBodyBudgetBytes = std::size_t{4} << 20;

class ByteBudget;

// Bytes held; given back when destroyed. Movable, not copyable.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(ByteBudget* b, std::size_t n) : b_(b), n_(n) {}
  HeldBytes(HeldBytes&& o) noexcept : b_(o.b_), n_(o.n_) { o.b_ = nullptr; }
  HeldBytes& operator=(HeldBytes&& o) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { Reset(); }
  void Reset();
  explicit operator bool() const { return b_ != nullptr; }

 private:
  ByteBudget* b_ = nullptr;
  std::size_t n_ = 0;
};

class ByteBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ByteBudget(std::size_t capacity);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // `n` bytes (at most the capacity: a larger ask is cut to it) when they are free now and
  // nobody waits; empty otherwise.
  HeldBytes TryAcquire(std::size_t n);
  // Calls `ready` on `loop` with `n` bytes as soon as they are free (at the earliest on
  // the loop's next pass, never inside this call), or empty at `deadline`, unless the
  // registration is withdrawn first; bytes granted after that go back at once. Call from
  // `loop`'s thread and withdraw there. `ready` runs at most once.
  [[nodiscard]] Registration AcquireAsync(EventLoop& loop, std::size_t n,
                                          Clock::time_point deadline,
                                          std::function<void(HeldBytes)> ready);

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;

 private:
  friend class HeldBytes;
  struct Waiter;
  void Release(std::size_t n);

  const std::size_t capacity_;
  mutable base::Mutex mu_;
  std::size_t used_ KX_GUARDED_BY(mu_) = 0;
  // Bounded by the fetches waiting: each waits once, until its own deadline.
  std::deque<std::shared_ptr<Waiter>> waiters_ KX_GUARDED_BY(mu_);
};

// The process's budget of kBodyBudgetBytes; never destroyed.
ByteBudget& ProcessBodyBudget();

}  // namespace kestrelix::net
