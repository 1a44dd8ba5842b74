// Test support for the lifetime rule (net/coro.h): destroy a coroutine frame while it is
// suspended in an awaiter, then make everything the awaiter registered happen, and see that
// nothing runs on the freed frame. Run under the address sanitizer; each case runs in a
// child process (a gtest death test), so a use after free fails that case alone.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "net/coro.h"
#include "net/event_loop.h"
#include "support/loop_task.h"

namespace kestrelix::testing {

// One row of a lifetime table: an awaiter, how a frame gets suspended in it, and what
// would resume it.
struct SuspendedFrameCase {
  const char* awaiter;
  // Starts the task on the loop (called there); the task suspends in the awaiter.
  std::function<net::Task<void>(net::EventLoop&)> start;
  // True once the frame waits in the awaiter (polled from the test's thread).
  std::function<bool()> suspended;
  // After the frame is gone: makes the awaiter's registrations fire (timers pass, a
  // budget frees, a thread answers, a socket becomes readable). From the test's thread.
  std::function<void()> fire;
};

// 0 when the frame was destroyed while suspended and nothing ran on it afterwards (the
// sanitizer aborts the process otherwise); 2 when the frame never suspended.
inline int DestroyWhileSuspended(const SuspendedFrameCase& c, net::EventLoop& loop) {
  KeptTask holder;
  OnLoop(loop, [&] { holder = Keep(c.start(loop)); });
  // Bounded: 400 looks, 5 ms apart.
  bool waiting = false;
  for (int i = 0; i < 400 && !(waiting = c.suspended()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!waiting) return 2;
  OnLoop(loop, [&] { holder.h.destroy(); });
  if (c.fire) c.fire();
  // Two passes of the loop: whatever the firing posted has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  return 0;
}

}  // namespace kestrelix::testing
