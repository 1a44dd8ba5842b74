/*
 * Assembles the process-wide Runtime from shared parts, rotates callers through its loops, and
 * blocks a waiter by sleeping or by driving the first loop itself.
 */
#include "net/runtime.h"

#include <cstdlib>
#include <utility>

namespace kestrelix::net {

Runtime& Runtime::Process() {
  static Runtime* const rt = [] {
    std::vector<EventLoop*> loops;
    for (std::size_t i = 0; i < LoopCount(); ++i) loops.push_back(&net::NextLoop());
    return new Runtime(std::move(loops), ProcessFdBudget(), ProcessBodyBudget(), ProcessResolver());
  }();
  return *rt;
}

Runtime::Runtime(std::vector<EventLoop*> loops, FdBudget& fds, ByteBudget& bodies,
                 Resolver& resolver)
    : loops_(std::move(loops)), fds_(&fds), bodies_(&bodies), resolver_(&resolver) {
  // An empty list would make NextLoop() divide by zero.
  if (loops_.empty()) std::abort();
}

EventLoop& Runtime::NextLoop() const {
  // Relaxed order suffices for a bare counter; with three loops, counts 0 to 3 pick 0, 1, 2, 0.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Runtime::Wait(const std::function<bool()>& done, std::mutex& mu,
                   std::condition_variable& cv) const {
  EventLoop& first = *loops_.front();
  if (!first.threaded()) {
    first.RunUntil([&] {
      // Locked per check, so work run by this loop can take `mu` itself.
      std::lock_guard<std::mutex> lock(mu);
      return done();
    });
    return;
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, done);
}

}  // namespace kestrelix::net
