// A budget of descriptors: the run opens descriptors in bursts (an association per server
// of every vote, at once), and a burst larger than the process's limit must wait for a
// free slot instead of failing with the system's error.
//
// The process budget holds the soft RLIMIT_NOFILE as found at first use, minus the
// descriptors already open then, minus kFdReserve for what the run opens outside the
// budget (standard streams, the loops' own descriptors, libcurl's internal ones, the files
// and sockets of name resolution). A caller takes
// a slot before it opens a descriptor and gives it back after closing it; a caller that
// finds none waits, first come first served, until a slot frees or its own deadline.
//
// Thread-safety: safe for concurrent use. Asynchronous waiters are answered on their loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "net/event_loop.h"

namespace kestrelix::net {

// Descriptors kept out of the process budget for what opens outside it.
inline constexpr std::size_t kFdReserve = 64;

class FdBudget;

// One held slot; gives it back when destroyed. Movable, not copyable.
class FdSlot {
 public:
  FdSlot() = default;
  explicit FdSlot(FdBudget* b) : b_(b) {}
  FdSlot(FdSlot&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  FdSlot& operator=(FdSlot&& o) noexcept;
  FdSlot(const FdSlot&) = delete;
  FdSlot& operator=(const FdSlot&) = delete;
  ~FdSlot() { Reset(); }
  void Reset();
  explicit operator bool() const { return b_ != nullptr; }

 private:
  FdBudget* b_ = nullptr;
};

class FdBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FdBudget(std::size_t slots);
  FdBudget(const FdBudget&) = delete;
  FdBudget& operator=(const FdBudget&) = delete;

  // A slot when one is free now; an empty slot otherwise (never waits, never queues ahead
  // of the waiters).
  FdSlot TryAcquire();
  // Waits on the calling thread until a slot is free or `deadline`; empty at the deadline.
  FdSlot Acquire(Clock::time_point deadline);
  // Calls `ready` on `loop` with a slot as soon as one is free, or with an empty slot at
  // `deadline`. Call from `loop`'s thread. `ready` runs exactly once.
  void AcquireAsync(EventLoop& loop, Clock::time_point deadline, std::function<void(FdSlot)> ready);

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  friend class FdSlot;
  struct Waiter;
  void Release();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  // Bounded by the callers waiting: each waits for one slot, until its own deadline.
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The process's budget, sized at first use (see above); never destroyed.
FdBudget& ProcessFdBudget();

}  // namespace kestrelix::net
