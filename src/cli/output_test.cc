#include "cli/output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kestrelix::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` in a child whose standard output is a pipe nobody reads; the child's exit
// status is what `body` returns.
int WithUnreadStdout(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    int p[2];
    if (pipe(p) != 0 || dup2(p[1], STDOUT_FILENO) < 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(OutputTest, AFloodOfStatusRequestsCostsOneWait) {
  // A reader that stopped reading and an agent that keeps asking for the status: the
  // pipe fills, one request waits, the rest are dropped at once.
  const int rc = WithUnreadStdout([] {
    utils::ProbeResult status;
    status.Status = "running";
    status.Message = "插件正在运行";
    status.Timestamp = std::chrono::system_clock::now();
    int delivered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 2000; ++i) delivered += outputResult(status, "json") ? 1 : 0;
    const auto took = Clock::now() - start;
    if (delivered == 0 || delivered == 2000) return 1;  // the pipe holds some, not all
    return took < std::chrono::seconds(3) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kestrelix::cli
