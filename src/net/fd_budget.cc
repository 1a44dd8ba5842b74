#include "net/fd_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <vector>

namespace kestrelix::net {

// A queued caller: its wait (budget_wait.h) and what it asks for.
struct FdBudget::Waiter : BudgetWait<FdSlot> {
  using BudgetWait::BudgetWait;
  FdUse use;
  std::uint64_t seq = 0;  // arrival order, set under the budget's lock
};

FdSlot& FdSlot::operator=(FdSlot&& o) noexcept {
  if (this != &o) {
    Reset();
    b_ = o.b_;
    o.b_ = nullptr;
  }
  return *this;
}

void FdSlot::Reset() {
  if (b_ != nullptr) b_->Release(use_);
  b_ = nullptr;
}

namespace {

// The kinds that keep a floor.
constexpr FdKind kFloorKinds[] = {FdKind::kStun, FdKind::kSsdp, FdKind::kHttp};

std::size_t KindIndex(FdKind k) { return static_cast<std::size_t>(k); }

}  // namespace

std::size_t FdBudgetSlots(std::size_t limit, std::size_t open) {
  const std::size_t taken = open + std::min(kFdReserveMax, limit / 4);
  return limit > taken ? limit - taken : 1;
}

std::uint64_t FdGroup(std::string_view local) {
  return std::hash<std::string_view>{}(local) | 1;  // never 0, the group of no interface
}

FdBudget::FdBudget(std::size_t slots)
    : capacity_(std::max<std::size_t>(1, slots)),
      floor_(capacity_ / (2 * std::size(kFloorKinds))) {}

std::size_t FdBudget::in_use() const {
  base::MutexLock lock(mu_);
  return used_;
}

std::size_t FdBudget::in_use(FdKind kind) const {
  base::MutexLock lock(mu_);
  return kind_used_[KindIndex(kind)];
}

std::size_t FdBudget::waiting() const {
  base::MutexLock lock(mu_);
  return queued_;
}

bool FdBudget::Admits(FdUse use) const {
  if (used_ >= capacity_) return false;
  if (use.kind == FdKind::kAny) return true;
  std::size_t kept = 0;  // the other kinds' floors not yet used
  for (FdKind k : kFloorKinds) {
    if (k != use.kind) kept += floor_ - std::min(floor_, kind_used_[KindIndex(k)]);
  }
  return capacity_ - used_ > kept;
}

void FdBudget::Take(FdUse use) {
  ++used_;
  ++kind_used_[KindIndex(use.kind)];
  ++group_used_[use.group];
}

void FdBudget::Give(FdUse use) {
  --used_;
  --kind_used_[KindIndex(use.kind)];
  if (auto it = group_used_.find(use.group); it != group_used_.end() && --it->second == 0)
    group_used_.erase(it);
}

void FdBudget::Enqueue(std::shared_ptr<Waiter> w) {
  w->seq = next_seq_++;
  queues_[{w->use.group, KindIndex(w->use.kind)}].push_back(std::move(w));
  ++queued_;
}

void FdBudget::DropSettledFronts(std::deque<std::shared_ptr<Waiter>>& q) {
  // Bounded by the queue's length. Expired waiters further back go when they reach the front.
  while (!q.empty() && q.front()->state.load() != Waiter::kWaiting) {
    q.pop_front();
    --queued_;
  }
}

bool FdBudget::Queued() const {
  // Bounded by the queues: one per group and kind with waiters.
  for (const auto& [key, q] : queues_) {
    for (const auto& w : q) {
      if (w->state.load() != Waiter::kWaiting) continue;  // expired, not yet dropped
      if (Admits(w->use)) return true;
      break;  // the queue's first live waiter stands for it
    }
  }
  return false;
}

std::shared_ptr<FdBudget::Waiter> FdBudget::NextWaiter() {
  // Bounded by the waiters: each pass settles one or drops settled ones, and the scan is
  // over the queues (one per group and kind with waiters), not over every waiter.
  for (;;) {
    auto best = queues_.end();
    std::size_t best_held = 0;
    for (auto it = queues_.begin(); it != queues_.end();) {
      DropSettledFronts(it->second);
      if (it->second.empty()) {
        it = queues_.erase(it);
        continue;
      }
      const auto& front = it->second.front();
      if (Admits(front->use)) {
        const auto g = group_used_.find(front->use.group);
        const std::size_t held = g == group_used_.end() ? 0 : g->second;
        // The group holding fewest; among equals, the waiter that came first.
        if (best == queues_.end() || held < best_held ||
            (held == best_held && front->seq < best->second.front()->seq)) {
          best = it;
          best_held = held;
        }
      }
      ++it;
    }
    if (best == queues_.end()) return nullptr;
    auto w = std::move(best->second.front());
    best->second.pop_front();
    --queued_;
    if (best->second.empty()) queues_.erase(best);
    int expect = Waiter::kWaiting;
    if (w->state.compare_exchange_strong(expect, Waiter::kGranted)) {
      Take(w->use);
      return w;
    }
  }
}

FdSlot FdBudget::TryAcquire(FdUse use) {
  base::MutexLock lock(mu_);
  if (!Admits(use) || Queued()) return FdSlot();
  Take(use);
  return FdSlot(this, use);
}

void FdBudget::Release(FdUse use) {
  std::vector<std::shared_ptr<Waiter>> next;
  {
    base::MutexLock lock(mu_);
    Give(use);
    // The freed slot, and any a floor no longer keeps, pass to the waiters they may go to.
    // Bounded by the queue's length.
    while (auto w = NextWaiter()) next.push_back(std::move(w));
  }
  for (auto& w : next) Waiter::Deliver(w, FdSlot(this, w->use));
}

Registration FdBudget::AcquireAsync(EventLoop& loop, Clock::time_point deadline, FdUse use,
                                    std::function<void(FdSlot)> ready) {
  auto w = std::make_shared<Waiter>(loop, std::move(ready), nullptr);
  w->use = use;
  {
    base::MutexLock lock(mu_);
    if (!Admits(use) || Queued()) {
      Enqueue(w);
      return Waiter::Queue(w, deadline);
    }
    Take(use);
  }
  return Waiter::Granted(w, FdSlot(this, use));
}

namespace {

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    // Bounded by the process's own descriptors.
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    if (n > 0) --n;  // the directory's own descriptor
  }
  return n;
}

}  // namespace

namespace {
std::atomic<std::size_t> g_process_limit{0};
}  // namespace

std::size_t ProcessFdLimit() {
  (void)ProcessFdBudget();
  return g_process_limit.load();
}

FdBudget& ProcessFdBudget() {
  static FdBudget* const budget = [] {
    rlimit rl{};
    std::size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      soft = static_cast<std::size_t>(rl.rlim_cur);
    } else if (rl.rlim_cur == RLIM_INFINITY) {
      soft = std::numeric_limits<int>::max();
    }
    g_process_limit = soft;
    return new FdBudget(FdBudgetSlots(soft, OpenDescriptors()));
  }();
  return *budget;
}

}  // namespace kestrelix::net
