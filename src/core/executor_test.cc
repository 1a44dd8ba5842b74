#include "core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrelix::core {
namespace {

// A thread starter that lets `allowed` threads start and then fails, as a pids cgroup
// or RLIMIT_NPROC makes pthread_create fail.
base::ThreadStarter FailingAfter(std::size_t allowed, std::atomic<std::size_t>& started) {
  return [allowed, &started](std::function<void()> fn) -> std::optional<std::jthread> {
    if (started.load() >= allowed) return std::nullopt;
    ++started;
    return base::StartThread(std::move(fn));
  };
}

TEST(RunTasksTest, EveryTaskRunsOnceWhateverThreadsTheSystemGives) {
  struct Case {
    std::size_t tasks;
    std::size_t allowed;  // thread starts before they fail
  } cases[] = {{129, 1000}, {129, 8}, {129, 1}, {129, 0}, {1, 0}, {0, 5}};
  for (const auto& c : cases) {
    std::atomic<std::size_t> started{0};
    std::mutex mu;
    std::vector<int> runs(c.tasks, 0);
    std::set<std::thread::id> threads;
    RunTasks(
        c.tasks,
        [&](std::size_t i) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          std::lock_guard<std::mutex> lock(mu);
          ++runs[i];
          threads.insert(std::this_thread::get_id());
        },
        FailingAfter(c.allowed, started));
    for (std::size_t i = 0; i < c.tasks; ++i) {
      EXPECT_EQ(runs[i], 1) << "task " << i << " of " << c.tasks << ", allowed " << c.allowed;
    }
    EXPECT_EQ(started.load(), std::min(c.tasks, c.allowed));
    EXPECT_LE(threads.size(), std::min(c.tasks, c.allowed) + 1);  // + the calling thread
    if (c.allowed == 0 && c.tasks > 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// With threads to spare, the tasks run at the same time: each waits until all of them
// have started (bounded by a deadline, so a fault fails instead of hanging).
TEST(RunTasksTest, AllTasksRunAtOnce) {
  constexpr std::size_t kTasks = 40;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::atomic<int> met{0};
  RunTasks(kTasks, [&](std::size_t) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kTasks; })) ++met;
  });
  EXPECT_EQ(met.load(), static_cast<int>(kTasks));
}

}  // namespace
}  // namespace kestrelix::core
