// Test support: the one way a test blocks on a loop-driven operation. Product code never
// blocks on a loop; it awaits.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "net/coro.h"
#include "net/event_loop.h"

namespace kestrelix::testing {

// Runs the task that `make` returns on `loop` and waits on this thread for its value.
// Never call it on a loop's thread (the loop would wait for itself); the task's own
// deadlines bound the wait.
template <typename T>
T BlockOn(net::EventLoop& loop, std::function<net::Task<T>()> make) {
  auto done = std::make_shared<std::promise<T>>();
  auto value = done->get_future();
  loop.Post([make = std::move(make), done] {
    if constexpr (std::is_void_v<T>) {
      net::Spawn(make(), std::function<void()>([done] { done->set_value(); }));
    } else {
      net::Spawn(make(), std::function<void(T)>([done](T v) { done->set_value(std::move(v)); }));
    }
  });
  return value.get();
}

}  // namespace kestrelix::testing
