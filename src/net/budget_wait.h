// One caller waiting on a budget (descriptors, body bytes) for its grant, shared by both
// budgets: answered once, on the caller's loop, with the grant as soon as the budget hands
// one over or with an empty one at the caller's deadline - unless the caller withdrew
// first, through the Registration it holds (the lifetime rule of net/coro.h).
//
// Thread-safety: the budget queues the wait and settles `state` under its own lock, from
// any thread (a release happens wherever a slot or body is given back); Deliver posts the
// grant to the loop. Everything else - the deadline, the answer, the withdrawal - happens
// on the loop's thread, so a withdrawal and a grant in flight never race: a grant that
// arrives after the withdrawal is dropped, which gives it back to its budget.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "net/event_loop.h"

namespace kestrelix::net {

template <typename Grant>
class BudgetWait {
 public:
  enum : int { kWaiting, kGranted, kExpired };
  using Ready = std::function<void(Grant)>;
  using Settled = std::function<void()>;

  // `settled` (may be empty) runs on the loop when the wait leaves the queue without a
  // grant (its deadline, its withdrawal): a budget that serves its queue in order lets
  // those behind it move up.
  BudgetWait(EventLoop& loop, Ready ready, Settled settled)
      : loop_(loop), ready_(std::move(ready)), settled_(std::move(settled)) {}

  // Settled once, by compare-and-swap: granted by a release (under the budget's lock, any
  // thread), or expired at the deadline or by a withdrawal (on the loop, without the
  // lock); whichever swaps first wins.
  std::atomic<int> state{kWaiting};

  // Loop thread: the registration the caller holds, and the deadline of a queued wait.
  static Registration Queue(const std::shared_ptr<BudgetWait>& w,
                            EventLoop::Clock::time_point deadline) {
    w->timer_ = w->loop_.Timer(deadline, [raw = w.get()] {
      int expect = kWaiting;
      if (!raw->state.compare_exchange_strong(expect, kExpired)) return;  // a grant is posted
      // The answer may end the caller's wait and with it the last hold on this one.
      const Settled settled = raw->settled_;
      raw->Finish(Grant());
      if (settled) settled();
    });
    return Hold(w);
  }

  // Loop thread: the registration of a wait granted at once (the grant still arrives
  // through the loop, never inside the caller's call).
  static Registration Granted(const std::shared_ptr<BudgetWait>& w, Grant g) {
    w->state = kGranted;
    Deliver(w, std::move(g));
    return Hold(w);
  }

  // Any thread, after the budget moved `state` to kGranted: hands `g` over on the loop. A
  // grant the loop drops unrun (a loop being destroyed) goes back with it.
  static void Deliver(const std::shared_ptr<BudgetWait>& w, Grant g) {
    auto held = std::make_shared<Grant>(std::move(g));
    w->loop_.Post([w, held] { w->Finish(std::move(*held)); });
  }

 private:
  static Registration Hold(const std::shared_ptr<BudgetWait>& w) {
    return Registration(new std::shared_ptr<BudgetWait>(w), 0, [](void* p, std::uint64_t) noexcept {
      auto* owner = static_cast<std::shared_ptr<BudgetWait>*>(p);
      (*owner)->Withdraw();
      delete owner;
    });
  }

  void Finish(Grant g) {
    timer_.Reset();
    if (!ready_) return;  // withdrawn: `g` goes back as it dies
    auto ready = std::exchange(ready_, nullptr);
    ready(std::move(g));
  }

  void Withdraw() {
    timer_.Reset();
    const bool answered = !ready_;
    ready_ = nullptr;
    int expect = kWaiting;
    if (!answered && state.compare_exchange_strong(expect, kExpired) && settled_) settled_();
  }

  EventLoop& loop_;
  Ready ready_;  // empty once answered or withdrawn
  Settled settled_;
  Registration timer_;
};

}  // namespace kestrelix::net
