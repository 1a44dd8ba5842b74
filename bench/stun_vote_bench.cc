// One vote against N fake STUN servers on loopback, every server answering each request
// after a fixed delay. Reports the vote's wall time, its overhead over the slowest
// server's own detection, and the process's CPU time, threads and descriptors.
//
//   stun_vote_bench [--delay_ms=20] [benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "net/coro.h"
#include "stun_bench_farm.h"
#include "stuncheck/detect.h"
#include "stuncheck/vote.h"
#include "support/stun_blocking.h"

namespace {

using namespace kestrelix;
using Clock = std::chrono::steady_clock;

// Points at the farm on main's stack, so it holds only while main runs. BM_Vote dereferences it
// unchecked, so main must set it before running the benchmarks.
bench::ServerFarm* g_farm = nullptr;
int g_delay_ms = 20;

using Slowest = std::pair<std::mutex, Clock::duration>;

// DetectOnLoop, timed.
net::Task<base::Result<stuncheck::DetectResult>> TimedDetection(std::shared_ptr<Slowest> slowest,
                                                                stuncheck::LoopEnv env,
                                                                std::string s, std::string l,
                                                                std::string v) {
  const auto t0 = Clock::now();
  auto r = co_await stuncheck::DetectOnLoop(env, s, l, v);
  const auto took = Clock::now() - t0;
  // Locked only after the co_await, so the mutex is never held across a suspension. Detections
  // that finish at the same time then update the maximum one by one.
  std::lock_guard<std::mutex> lock(slowest->first);
  slowest->second = std::max(slowest->second, took);
  co_return r;
}

void BM_Vote(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // n must not exceed the farm's server count, or the end iterator runs past the list. The largest
  // Arg below, 45, equals the count main passes to the farm.
  std::vector<std::string> servers(g_farm->servers().begin(), g_farm->servers().begin() + n);
  double overhead_ms = 0, slowest_ms = 0;
  int peak_threads = 0, peak_fds = 0;
  const auto cpu0 = bench::GetUsage().cpu_s;
  for (auto _ : state) {
    // Fresh for each iteration, with the duration starting at zero. The lambda and each coroutine
    // share ownership, so a detection that ends late still has a valid place to write.
    auto slowest = std::make_shared<Slowest>();
    stuncheck::Detector timed = [slowest](stuncheck::LoopEnv env, std::string s, std::string l,
                                          std::string v) {
      return TimedDetection(slowest, env, std::move(s), std::move(l), std::move(v));
    };
    bench::PeakSampler sampler;
    const auto t0 = Clock::now();
    // The last argument grows with the server count: 3 * 8 + 5 = 29 s for 8 servers, 140 s for 45.
    auto r = stuncheck::Vote(servers, "127.0.0.1", "ipv4", timed, std::chrono::seconds(3 * n + 5));
    // Taken before sampler.Stop(), so that stopping the sampler does not count as vote time.
    const auto wall = Clock::now() - t0;
    sampler.Stop();
    if (r.err || r.value.NATType != stuncheck::kFullCone) state.SkipWithError(r.err.text().c_str());
    std::lock_guard<std::mutex> lock(slowest->first);
    using ms = std::chrono::duration<double, std::milli>;
    // A vote of 50 ms whose slowest detection took 42 ms adds 8 ms here.
    overhead_ms += ms(wall - slowest->second).count();
    slowest_ms += ms(slowest->second).count();
    peak_threads = std::max(peak_threads, sampler.peak_threads());
    peak_fds = std::max(peak_fds, sampler.peak_fds());
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["overhead_ms"] = overhead_ms / it;
  state.counters["slowest_server_ms"] = slowest_ms / it;
  state.counters["cpu_ms"] = (bench::GetUsage().cpu_s - cpu0) * 1000 / it;
  // Peaks are maxima over all iterations, so unlike the times they are not divided by the
  // iteration count.
  state.counters["peak_threads"] = peak_threads;
  state.counters["peak_fds"] = peak_fds;
}
BENCHMARK(BM_Vote)->Arg(1)->Arg(8)->Arg(29)->Arg(45)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 11 is the length of "--delay_ms=". The last such flag wins, and atoi turns text that is not
    // a number into 0.
    if (std::strncmp(argv[i], "--delay_ms=", 11) == 0) g_delay_ms = std::atoi(argv[i] + 11);
  }
  bench::RaiseNoFile();
  bench::ServerFarm farm(45, std::chrono::milliseconds(g_delay_ms));
  g_farm = &farm;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
