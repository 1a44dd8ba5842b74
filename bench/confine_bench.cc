// The start-up cost of confining: every step a root run takes (no new privileges, user,
// capabilities, Landlock, seccomp). Confining cannot be undone, so each iteration forks
// a child that times Confine and reports the time back; the fork is not counted.
//
//   confine_bench [benchmark flags]     (as root, for the user and capability steps)
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "base/fd.h"
#include "confine/confine.h"

namespace {

using namespace kestrelix;

// Nanoseconds one child spent in Confine(full), or -1.
std::int64_t TimeConfineInChild(bool full) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)confine::Confine(full);
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    (void)base::WriteFully(fds[1], std::string_view(reinterpret_cast<const char*>(&ns), sizeof ns));
    _exit(0);
  }
  close(fds[1]);
  std::int64_t ns = -1;
  if (read(fds[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ns;
}

void BM_Confine(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  for (auto _ : state) {
    const std::int64_t ns = TimeConfineInChild(full);
    if (ns < 0) {
      state.SkipWithError("the child did not report");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.SetLabel(full ? "all steps" : "KESTRELIX_NO_CONFINE=1");
}
BENCHMARK(BM_Confine)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
