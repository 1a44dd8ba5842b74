// The UPnP step as a coroutine, over its blocking form: each call runs the blocking step
// on a thread of its own and resumes the pipeline on its loop when the
// step returns. Where no thread can start (a pids limit), the step waits for the
// process's blocking pool instead.
#include <string>
#include <thread>

#include "core/executor.h"
#include "net/coro.h"
#include "net/event_loop.h"

namespace kestrelix::core {
namespace {

// Runs `work` off the loops, then `done`.
void RunOffLoop(net::EventLoop& loop, std::function<void()> work, std::function<void()> done) {
  try {
    std::thread([work, done] {
      work();
      done();
    }).detach();
  } catch (const std::system_error&) {
    net::RunBlocking(loop, std::move(work), std::move(done));
  }
}

}  // namespace

net::Task<void> Executor::detectUPnPOnLoop(net::EventLoop& loop, NetworkDetectResult* result,
                                           std::string privateIPv4) const {
  // Named awaiters: g++ 12 mishandles non-trivial temporaries in a co_await operand.
  net::Completion<bool> probed(
      loop, [this, &loop, result, privateIPv4](std::function<void(bool)> done) {
        RunOffLoop(
            loop, [this, result, privateIPv4] { detectUPnP(*result, privateIPv4); },
            [done] { done(true); });
      });
  co_await probed;
}

}  // namespace kestrelix::core
