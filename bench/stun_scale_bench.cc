// A whole NAT detection across many interfaces at once: one vote per interface (each
// from its own loopback address), every vote asking every server of the list. Reports
// wall time, CPU time, peak RSS, peak threads and descriptors, and the failures.
//
//   stun_scale_bench [--interfaces=64] [--servers=29] [--delay_ms=10]
//                    [--soft_nofile=N]   start from this soft RLIMIT_NOFILE
//                    [--no_raise]        do not raise the soft limit to the hard one
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "model/model.h"
#include "stun_bench_farm.h"
#include "stuncheck/vote.h"
#include "support/stun_blocking.h"

using namespace kestrelix;

// Settles the descriptor limit first, then forks the fake servers, then takes baselines, and only
// after that starts threads: the farm must fork while the process is still single-threaded. One
// blocking vote per thread follows, and the figures are printed once every thread has been joined.
int main(int argc, char** argv) {
  int interfaces = 64, servers = 29, delay_ms = 10;
  long soft = 0;
  bool raise = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--interfaces=", 13) == 0)
      interfaces = std::atoi(argv[i] + 13);
    else if (std::strncmp(argv[i], "--servers=", 10) == 0)
      servers = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--delay_ms=", 11) == 0)
      delay_ms = std::atoi(argv[i] + 11);
    else if (std::strncmp(argv[i], "--soft_nofile=", 14) == 0)
      soft = std::atol(argv[i] + 14);
    else if (std::strcmp(argv[i], "--no_raise") == 0)
      raise = false;
  }
  if (interfaces < 1 || interfaces > 250) interfaces = 64;
  if (soft > 0) bench::SetSoftNoFile(static_cast<rlim_t>(soft));
  // Read before the raise, so the report can show both the starting and the final limit.
  const auto soft_at_start = bench::SoftNoFile();
  if (raise) bench::RaiseNoFile();

  // The child inherits the limit set above, which also bounds the sockets its servers can open.
  bench::ServerFarm farm(servers, std::chrono::milliseconds(delay_ms));
  setenv(model::kServersIPv4Env, farm.List(servers).c_str(), 1);
  const int base_threads = bench::Threads(), base_fds = bench::OpenFds();
  // ru_maxrss is a high-water mark that never falls, so the baseline tells how much of the final
  // peak predates the votes.
  const auto rss0 = bench::GetUsage().max_rss_kib;

  std::atomic<int> won{0}, failed_lines{0};
  std::mutex mu;
  std::string sample_error;
  // Started after the baselines, so its own thread shows in peak_threads but not in the "before
  // run" count.
  bench::PeakSampler sampler;
  const auto cpu0 = bench::GetUsage().cpu_s;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> tasks;
  for (int i = 0; i < interfaces; ++i) {
    // The index is copied because the loop changes it; the rest is shared by reference, which
    // holds because the threads are joined before main returns.
    tasks.emplace_back([&, i] {
      const std::string local = "127.0.0." + std::to_string(3 + i);
      auto r = stuncheck::DetectDefaultServersWithLocal(local, "ipv4");
      if (!r.err) ++won;
      // Counted for won votes too: a vote can succeed while some servers failed.
      failed_lines += static_cast<int>(r.value.Errors.size());
      if (!r.value.Errors.empty()) {
        std::lock_guard<std::mutex> lock(mu);
        if (sample_error.empty()) sample_error = r.value.Errors.front();
      }
    });
  }
  // After the joins, sample_error can be read without the mutex.
  for (auto& t : tasks) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sampler.Stop();
  const auto usage = bench::GetUsage();

  std::printf("interfaces=%d servers=%d delay_ms=%d soft_nofile_at_start=%lu raised_to=%lu\n",
              interfaces, servers, delay_ms, static_cast<unsigned long>(soft_at_start),
              static_cast<unsigned long>(bench::SoftNoFile()));
  std::printf("wall_s=%.3f cpu_s=%.3f peak_rss_mib=%.1f (before run %.1f)\n", wall,
              usage.cpu_s - cpu0, usage.max_rss_kib / 1024.0, rss0 / 1024.0);
  std::printf("peak_threads=%d (before run %d) peak_fds=%d (before run %d)\n",
              sampler.peak_threads(), base_threads, sampler.peak_fds(), base_fds);
  std::printf("votes_won=%d/%d error_lines=%d%s%s\n", won.load(), interfaces, failed_lines.load(),
              sample_error.empty() ? "" : " first_error=", sample_error.c_str());
  // One lost vote is enough for exit status 1; error lines alone are not.
  return won == interfaces ? 0 : 1;
}
