#include "net/byte_budget.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace kestrelix::net {

// A queued fetch. `state` settles once: granted by a release, or expired at the deadline;
// whichever comes first wins, the other finds it settled and leaves it.
struct ByteBudget::Waiter {
  enum : int { kWaiting, kGranted, kExpired };
  std::size_t n = 0;
  std::atomic<int> state{kWaiting};
  std::function<void()> grant;  // called without the budget's lock, once granted
};

HeldBytes& HeldBytes::operator=(HeldBytes&& o) noexcept {
  if (this != &o) {
    Reset();
    b_ = std::exchange(o.b_, nullptr);
    n_ = o.n_;
  }
  return *this;
}

void HeldBytes::Reset() {
  if (b_ != nullptr) b_->Release(n_);
  b_ = nullptr;
}

ByteBudget::ByteBudget(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

std::size_t ByteBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

HeldBytes ByteBudget::TryAcquire(std::size_t n) {
  n = std::min(n, capacity_);
  std::lock_guard<std::mutex> lock(mu_);
  if (used_ + n > capacity_ || !waiters_.empty()) return HeldBytes();
  used_ += n;
  return HeldBytes(this, n);
}

void ByteBudget::Release(std::size_t n) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= n;
    // The freed room goes to the waiters in order, as far as it reaches; expired ones are
    // dropped. Bounded by the queue's length.
    while (!waiters_.empty()) {
      auto& w = waiters_.front();
      if (w->state.load() != Waiter::kWaiting) {
        waiters_.pop_front();
        continue;
      }
      if (used_ + w->n > capacity_) break;
      int expect = Waiter::kWaiting;
      if (w->state.compare_exchange_strong(expect, Waiter::kGranted)) {
        used_ += w->n;
        granted.push_back(std::move(w));
      }
      waiters_.pop_front();
    }
  }
  for (auto& w : granted) w->grant();
}

void ByteBudget::AcquireAsync(EventLoop& loop, std::size_t n, Clock::time_point deadline,
                              std::function<void(HeldBytes)> ready) {
  n = std::min(n, capacity_);
  auto w = std::make_shared<Waiter>();
  w->n = n;
  // `ready` is shared by the two ways out; the state decides which one calls it. The
  // timer's id is read only on the loop, after this function has set it.
  auto shared_ready = std::make_shared<std::function<void(HeldBytes)>>(std::move(ready));
  auto timer = std::make_shared<EventLoop::TimerId>(0);
  // The granted bytes are owned from the grant on, by the posted function: should the loop
  // drop it unrun (a loop being destroyed), they go back with it instead of staying counted.
  w->grant = [this, n, &loop, timer, shared_ready] {
    auto held = std::make_shared<HeldBytes>(this, n);
    loop.Post([&loop, timer, shared_ready, held] {
      loop.CancelTimer(*timer);
      (*shared_ready)(std::move(*held));
    });
  };
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued = used_ + n > capacity_ || !waiters_.empty();
    if (queued) {
      waiters_.push_back(w);
    } else {
      used_ += n;
    }
  }
  if (!queued) {
    (*shared_ready)(HeldBytes(this, n));  // at once, on the loop's thread
    return;
  }
  *timer = loop.AddTimer(deadline, [this, w, shared_ready] {
    int expect = Waiter::kWaiting;
    if (!w->state.compare_exchange_strong(expect, Waiter::kExpired)) return;
    (*shared_ready)(HeldBytes());
    // A waiter that gives up may have held back smaller asks queued behind it.
    Release(0);
  });
}

ByteBudget& ProcessBodyBudget() {
  static ByteBudget* const budget = new ByteBudget(kBodyBudgetBytes);
  return *budget;
}

}  // namespace kestrelix::net
