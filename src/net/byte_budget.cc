#include "net/byte_budget.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace kestrelix::net {

// A queued fetch: its wait (budget_wait.h) and the bytes it asks for.
struct ByteBudget::Waiter : BudgetWait<HeldBytes> {
  using BudgetWait::BudgetWait;
  std::size_t n = 0;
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
  base::MutexLock lock(mu_);
  return used_;
}

HeldBytes ByteBudget::TryAcquire(std::size_t n) {
  n = std::min(n, capacity_);
  base::MutexLock lock(mu_);
  if (used_ + n > capacity_ || !waiters_.empty()) return HeldBytes();
  used_ += n;
  return HeldBytes(this, n);
}

void ByteBudget::Release(std::size_t n) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    base::MutexLock lock(mu_);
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
  for (auto& w : granted) Waiter::Deliver(w, HeldBytes(this, w->n));
}

Registration ByteBudget::AcquireAsync(EventLoop& loop, std::size_t n, Clock::time_point deadline,
                                      std::function<void(HeldBytes)> ready) {
  n = std::min(n, capacity_);
  // A wait that leaves without room may have held back smaller asks queued behind it.
  auto w = std::make_shared<Waiter>(loop, std::move(ready), [this] { Release(0); });
  w->n = n;
  {
    base::MutexLock lock(mu_);
    if (used_ + n > capacity_ || !waiters_.empty()) {
      waiters_.push_back(w);
      return Waiter::Queue(w, deadline);
    }
    used_ += n;
  }
  return Waiter::Granted(w, HeldBytes(this, n));
}

ByteBudget& ProcessBodyBudget() {
  static ByteBudget* const budget = new ByteBudget(kBodyBudgetBytes);
  return *budget;
}

}  // namespace kestrelix::net
