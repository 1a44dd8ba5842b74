#include "net/fd_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <vector>

namespace kestrelix::net {

// A queued caller. `state` settles once: granted by a release, or expired at the
// deadline; whichever comes first wins, the other finds it settled and leaves it.
struct FdBudget::Waiter {
  enum : int { kWaiting, kGranted, kExpired };
  std::atomic<int> state{kWaiting};
  FdUse use;
  std::function<void()> grant;  // called without the budget's lock, once granted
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
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

std::size_t FdBudget::in_use(FdKind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  return kind_used_[KindIndex(kind)];
}

std::size_t FdBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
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

bool FdBudget::Queued() const {
  // Bounded by the queue's length.
  for (const auto& w : waiters_) {
    if (w->state.load() == Waiter::kWaiting && Admits(w->use)) return true;
  }
  return false;
}

std::shared_ptr<FdBudget::Waiter> FdBudget::NextWaiter() {
  // Bounded by the queue's length: each pass settles a waiter or ends.
  for (;;) {
    // Waiters that expired have left: dropped here, before anything points into the queue.
    std::erase_if(waiters_, [](const auto& w) { return w->state.load() != Waiter::kWaiting; });
    std::size_t best = waiters_.size();
    std::size_t best_held = 0;
    for (std::size_t i = 0; i < waiters_.size(); ++i) {
      const FdUse use = waiters_[i]->use;
      if (!Admits(use)) continue;
      const auto g = group_used_.find(use.group);
      const std::size_t held = g == group_used_.end() ? 0 : g->second;
      if (best == waiters_.size() || held < best_held) {
        best = i;
        best_held = held;
      }
    }
    if (best == waiters_.size()) return nullptr;
    auto w = std::move(waiters_[best]);
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(best));
    int expect = Waiter::kWaiting;
    if (w->state.compare_exchange_strong(expect, Waiter::kGranted)) {
      Take(w->use);
      return w;
    }
  }
}

FdSlot FdBudget::TryAcquire(FdUse use) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Admits(use) || Queued()) return FdSlot();
  Take(use);
  return FdSlot(this, use);
}

void FdBudget::Release(FdUse use) {
  std::vector<std::shared_ptr<Waiter>> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Give(use);
    // The freed slot, and any a floor no longer keeps, pass to the waiters they may go to.
    // Bounded by the queue's length.
    while (auto w = NextWaiter()) next.push_back(std::move(w));
  }
  for (auto& w : next) w->grant();
}

FdSlot FdBudget::Acquire(Clock::time_point deadline, FdUse use) {
  auto w = std::make_shared<Waiter>();
  w->use = use;
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
  };
  auto sig = std::make_shared<Signal>();
  w->grant = [sig] {
    std::lock_guard<std::mutex> lock(sig->mu);
    sig->granted = true;
    sig->cv.notify_one();
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Admits(use) && !Queued()) {
      Take(use);
      return FdSlot(this, use);
    }
    waiters_.push_back(w);
  }
  std::unique_lock<std::mutex> lock(sig->mu);
  if (sig->cv.wait_until(lock, deadline, [&] { return sig->granted; })) return FdSlot(this, use);
  int expect = Waiter::kWaiting;
  if (w->state.compare_exchange_strong(expect, Waiter::kExpired)) return FdSlot();
  // Granted between the deadline and now: the slot is ours.
  sig->cv.wait(lock, [&] { return sig->granted; });
  return FdSlot(this, use);
}

void FdBudget::AcquireAsync(EventLoop& loop, Clock::time_point deadline,
                            std::function<void(FdSlot)> ready) {
  AcquireAsync(loop, deadline, FdUse{}, std::move(ready));
}

void FdBudget::AcquireAsync(EventLoop& loop, Clock::time_point deadline, FdUse use,
                            std::function<void(FdSlot)> ready) {
  auto w = std::make_shared<Waiter>();
  w->use = use;
  // `ready` is shared by the two ways out; the state decides which one calls it. The
  // timer's id is read only on the loop, after this function has set it.
  auto shared_ready = std::make_shared<std::function<void(FdSlot)>>(std::move(ready));
  auto timer = std::make_shared<EventLoop::TimerId>(0);
  w->grant = [this, &loop, timer, shared_ready, use] {
    loop.Post([this, &loop, timer, shared_ready, use] {
      loop.CancelTimer(*timer);
      (*shared_ready)(FdSlot(this, use));
    });
  };
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued = !Admits(use) || Queued();
    if (queued) {
      waiters_.push_back(w);
    } else {
      Take(use);
    }
  }
  if (!queued) {
    (*shared_ready)(FdSlot(this, use));  // at once, on the loop's thread
    return;
  }
  *timer = loop.AddTimer(deadline, [w, shared_ready] {
    int expect = Waiter::kWaiting;
    if (w->state.compare_exchange_strong(expect, Waiter::kExpired)) (*shared_ready)(FdSlot());
  });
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
