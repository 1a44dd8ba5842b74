// A budget of descriptors: the run opens descriptors in bursts (an association per server
// of every vote, at once), and a burst larger than the process's limit must wait for a
// free slot instead of failing with the system's error.
//
// The process budget holds the soft RLIMIT_NOFILE as found at first use, minus the
// descriptors already open then, minus a reserve of a quarter of the limit (at most
// kFdReserveMax) for what the run opens outside the budget (the loops' own descriptors,
// libcurl's internal ones, the files and sockets of name resolution): a limit of 64 leaves
// about 40 slots, one of 1024 leaves about 950. A caller takes a slot before it opens a
// descriptor and gives it back after closing it; a caller that finds none waits until a
// slot frees or its own deadline.
//
// Sharing. A slot is taken for a use: a kind of work (STUN associations, SSDP sockets, HTTP
// connections) and a group (the interface, by its local address). Two rules keep one
// part of a run from starving the others:
//  - each of the three kinds keeps a floor of capacity / 6 slots (0 below 6 slots) that
//    the other kinds may not take while it holds fewer: a hanging HTTP lookup cannot hold
//    the slots a vote needs, nor a vote's burst the slots of an SSDP search;
//  - a freed slot goes to the waiter whose group holds the fewest slots, first come first
//    served among equals: an interface that holds nothing is served before one that holds
//    many, so one link's burst delays another link's work by one release, not by its whole
//    length.
// Slots taken without a use (kAny) obey neither rule and are counted in no kind.
//
// Thread-safety: safe for concurrent use. Waiters are answered on their loop. The budget
// outlives the slots it gave and the loops its waiters wait on.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "net/budget_wait.h"
#include "net/event_loop.h"

namespace kestrelix::net {

// Descriptors kept out of the process budget for what opens outside it: a quarter of the
// limit, at most this many.
inline constexpr std::size_t kFdReserveMax = 64;

// The budget's size for a descriptor limit `limit` with `open` descriptors already open:
// limit - open - min(kFdReserveMax, limit / 4), at least 1.
std::size_t FdBudgetSlots(std::size_t limit, std::size_t open);

// What a slot is taken for (see Sharing above).
enum class FdKind : std::uint8_t { kAny, kStun, kSsdp, kHttp };
inline constexpr std::size_t kFdKinds = 4;

struct FdUse {
  FdKind kind = FdKind::kAny;
  std::uint64_t group = 0;  // FdGroup of the interface's local address; 0 for none
};

// The group of an interface's local address (any text naming it, used consistently).
std::uint64_t FdGroup(std::string_view local);

class FdBudget;

// One held slot; gives it back when destroyed. Movable, not copyable.
class FdSlot {
 public:
  FdSlot() = default;
  explicit FdSlot(FdBudget* b, FdUse use = {}) : b_(b), use_(use) {}
  FdSlot(FdSlot&& o) noexcept : b_(o.b_), use_(o.use_) { o.b_ = nullptr; }
  FdSlot& operator=(FdSlot&& o) noexcept;
  FdSlot(const FdSlot&) = delete;
  FdSlot& operator=(const FdSlot&) = delete;
  ~FdSlot() { Reset(); }
  void Reset();
  explicit operator bool() const { return b_ != nullptr; }

 private:
  FdBudget* b_ = nullptr;
  FdUse use_;
};

class FdBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FdBudget(std::size_t slots);
  FdBudget(const FdBudget&) = delete;
  FdBudget& operator=(const FdBudget&) = delete;

  // A slot when one is free now; an empty slot otherwise (never waits, never queues ahead
  // of the waiters).
  FdSlot TryAcquire(FdUse use = {});
  // Calls `ready` on `loop` with a slot as soon as one is free (at the earliest on the
  // loop's next pass, never inside this call), or with an empty slot at `deadline`, unless
  // the registration is withdrawn first; a slot granted after that goes back at once. Call
  // from `loop`'s thread and withdraw there. `ready` runs at most once.
  [[nodiscard]] Registration AcquireAsync(EventLoop& loop, Clock::time_point deadline, FdUse use,
                                          std::function<void(FdSlot)> ready);

  std::size_t capacity() const { return capacity_; }
  // The floor each kind keeps (see Sharing).
  std::size_t floor() const { return floor_; }
  // The most slots one kind can hold: the capacity less the other two kinds' floors.
  std::size_t kind_share() const { return capacity_ - 2 * floor_; }
  std::size_t in_use() const;
  std::size_t in_use(FdKind kind) const;
  std::size_t waiting() const;

 private:
  friend class FdSlot;
  struct Waiter;
  void Release(FdUse use);
  // Whether a slot may go to `use` now (one free beyond the other kinds' floors), and the
  // bookkeeping of a slot taken or given back.
  bool Admits(FdUse use) const KX_REQUIRES(mu_);
  void Take(FdUse use) KX_REQUIRES(mu_);
  void Give(FdUse use) KX_REQUIRES(mu_);
  // The queued waiter the next slot goes to, removed from the queue and settled; null when
  // none may take it.
  std::shared_ptr<Waiter> NextWaiter() KX_REQUIRES(mu_);
  bool Queued() const KX_REQUIRES(mu_);  // a waiter that may take a slot now
  void Enqueue(std::shared_ptr<Waiter> w) KX_REQUIRES(mu_);
  void DropSettledFronts(std::deque<std::shared_ptr<Waiter>>& q) KX_REQUIRES(mu_);

  const std::size_t capacity_;
  const std::size_t floor_;
  mutable base::Mutex mu_;
  std::size_t used_ KX_GUARDED_BY(mu_) = 0;
  std::array<std::size_t, kFdKinds> kind_used_ KX_GUARDED_BY(mu_){};
  // Slots held per group; bounded by the slots held (an entry goes at zero).
  std::unordered_map<std::uint64_t, std::size_t> group_used_ KX_GUARDED_BY(mu_);
  // Waiters by (group, kind), each queue first come first served. Bounded by the callers
  // waiting: each waits for one slot, until its own deadline (an expired one is dropped
  // when it reaches its queue's front); a queue goes when empty.
  std::map<std::pair<std::uint64_t, std::size_t>, std::deque<std::shared_ptr<Waiter>>> queues_
      KX_GUARDED_BY(mu_);
  std::size_t queued_ KX_GUARDED_BY(mu_) = 0;
  std::uint64_t next_seq_ KX_GUARDED_BY(mu_) = 0;
};

// The process's budget, sized at first use (see above); never destroyed.
FdBudget& ProcessFdBudget();
// The soft descriptor limit the process's budget was sized from.
std::size_t ProcessFdLimit();

}  // namespace kestrelix::net
