#include "net/fd_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>

namespace kestrelix::net {

// A queued caller. `state` settles once: granted by a release, or expired at the
// deadline; whichever comes first wins, the other finds it settled and leaves it.
struct FdBudget::Waiter {
  enum : int { kWaiting, kGranted, kExpired };
  std::atomic<int> state{kWaiting};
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
  if (b_ != nullptr) b_->Release();
  b_ = nullptr;
}

FdBudget::FdBudget(std::size_t slots) : capacity_(std::max<std::size_t>(1, slots)) {}

std::size_t FdBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

std::size_t FdBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

FdSlot FdBudget::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (used_ >= capacity_ || !waiters_.empty()) return FdSlot();
  ++used_;
  return FdSlot(this);
}

void FdBudget::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The slot passes to the first waiter still waiting; expired ones are dropped.
    // Bounded by the queue's length.
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      int expect = Waiter::kWaiting;
      if (w->state.compare_exchange_strong(expect, Waiter::kGranted)) {
        next = std::move(w);
        break;
      }
    }
    if (!next) --used_;  // otherwise the slot stays counted, now the waiter's
  }
  if (next) next->grant();
}

FdSlot FdBudget::Acquire(Clock::time_point deadline) {
  auto w = std::make_shared<Waiter>();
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
    if (used_ < capacity_ && waiters_.empty()) {
      ++used_;
      return FdSlot(this);
    }
    waiters_.push_back(w);
  }
  std::unique_lock<std::mutex> lock(sig->mu);
  if (sig->cv.wait_until(lock, deadline, [&] { return sig->granted; })) return FdSlot(this);
  int expect = Waiter::kWaiting;
  if (w->state.compare_exchange_strong(expect, Waiter::kExpired)) return FdSlot();
  // Granted between the deadline and now: the slot is ours.
  sig->cv.wait(lock, [&] { return sig->granted; });
  return FdSlot(this);
}

void FdBudget::AcquireAsync(EventLoop& loop, Clock::time_point deadline,
                            std::function<void(FdSlot)> ready) {
  auto w = std::make_shared<Waiter>();
  // `ready` is shared by the two ways out; the state decides which one calls it. The
  // timer's id is read only on the loop, after this function has set it.
  auto shared_ready = std::make_shared<std::function<void(FdSlot)>>(std::move(ready));
  auto timer = std::make_shared<EventLoop::TimerId>(0);
  w->grant = [this, &loop, timer, shared_ready] {
    loop.Post([this, &loop, timer, shared_ready] {
      loop.CancelTimer(*timer);
      (*shared_ready)(FdSlot(this));
    });
  };
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued = used_ >= capacity_ || !waiters_.empty();
    if (queued) {
      waiters_.push_back(w);
    } else {
      ++used_;
    }
  }
  if (!queued) {
    (*shared_ready)(FdSlot(this));  // at once, on the loop's thread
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

FdBudget& ProcessFdBudget() {
  static FdBudget* const budget = [] {
    rlimit rl{};
    std::size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      soft = static_cast<std::size_t>(rl.rlim_cur);
    } else if (rl.rlim_cur == RLIM_INFINITY) {
      soft = std::numeric_limits<int>::max();
    }
    const std::size_t taken = OpenDescriptors() + kFdReserve;
    return new FdBudget(soft > taken ? soft - taken : 1);
  }();
  return *budget;
}

}  // namespace kestrelix::net
