// Test support: a Runtime of the test's own - its own loops (their threads start here, in
// the calling thread's network namespace), its own descriptor and body budgets, and the
// process's resolver - so that a test neither touches nor depends on what the process's
// Runtime holds.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "net/byte_budget.h"
#include "net/event_loop.h"
#include "net/fd_budget.h"
#include "net/resolver.h"
#include "net/runtime.h"

namespace kestrelix::testing {

class OwnRuntime {
 public:
  // Room for the lookups of a few dozen links at once: descriptors and 64 KiB bodies.
  static constexpr std::size_t kFdSlots = 256;
  static constexpr std::size_t kBodyBytes = std::size_t{16} << 20;

  explicit OwnRuntime(std::size_t loops = 1, std::size_t fdSlots = kFdSlots,
                      std::size_t bodyBytes = kBodyBytes)
      : fds_(fdSlots),
        bodies_(bodyBytes),
        loops_(Start(loops)),
        rt_(Pointers(loops_), fds_, bodies_, net::ProcessResolver()) {}
  OwnRuntime(const OwnRuntime&) = delete;
  OwnRuntime& operator=(const OwnRuntime&) = delete;

  const net::Runtime& rt() const { return rt_; }
  net::Runtime& rt() { return rt_; }
  net::EventLoop& loop(std::size_t i = 0) { return *loops_.at(i); }

 private:
  static std::vector<std::unique_ptr<net::EventLoop>> Start(std::size_t n) {
    std::vector<std::unique_ptr<net::EventLoop>> loops;
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<net::EventLoop>());
    return loops;
  }
  static std::vector<net::EventLoop*> Pointers(
      const std::vector<std::unique_ptr<net::EventLoop>>& loops) {
    std::vector<net::EventLoop*> out;
    for (const auto& l : loops) out.push_back(l.get());
    return out;
  }

  // Declared in this order so that the loops stop (dropping what waits on a budget)
  // before the budgets go.
  net::FdBudget fds_;
  net::ByteBudget bodies_;
  std::vector<std::unique_ptr<net::EventLoop>> loops_;
  net::Runtime rt_;
};

}  // namespace kestrelix::testing
