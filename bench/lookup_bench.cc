// The CPU a geolocation lookup costs this process, with and without the TLS sessions
// that the lookups of different links share. Every iteration is one run: one lookup per
// link, one after another, each from its own loopback address (127.0.0.10 onwards)
// against the local HTTPS test peer, through a copy of the run's lookup client as the
// per-interface step makes it; a run's first lookup makes the session the others resume.
// The peer's CPU is its own process's and not counted.
//
//   lookup_bench [benchmark flags]
//
// Counters: cpu_ms_per_lookup (user + system time of this process), resumed (share of
// the peer's handshakes that resumed a session).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "geolocation/bound_client.h"
#include "geolocation/ipinfo.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/https_peer.h"

namespace {

using namespace kestrelix;

testing::TestServer* g_peer = nullptr;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// state.range(0): links; state.range(1): 1 when the lookups share TLS sessions.
void BM_Lookups(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  geolocation::HTTPClient base =
      geolocation::NewIPInfoClient(std::chrono::milliseconds(10000)).GetHTTPClient();
  g_peer->ClearRequests();
  long lookups = 0;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    // One iteration is one run: its client starts without sessions.
    base.tlsSessions = state.range(1) != 0 ? net::NewTlsSessionCache(base.roots) : nullptr;
    for (int i = 0; i < links; ++i) {
      const std::string local = "127.0.0." + std::to_string(10 + i);
      const geolocation::HTTPClient client = geolocation::InterfaceBoundClient(base, "", local);
      const net::Runtime& rt = net::Runtime::Process();
      net::EventLoop& loop = rt.NextLoop();
      auto r = testing::BlockOn<base::Result<geolocation::IPLocation>>(loop, [&] {
        return geolocation::GetIPLocationWithClient(rt, loop, base::Context::Background(), client);
      });
      if (r.err) {
        state.SkipWithError(r.err.text().c_str());
        return;
      }
      ++lookups;
    }
  }
  const double cpu = CpuSeconds() - cpu0;
  long resumed = 0, seen = 0;
  for (const auto& req : g_peer->Requests()) {
    ++seen;
    resumed += req["tls_resumed"] == true;
  }
  state.counters["cpu_ms_per_lookup"] = cpu * 1000 / static_cast<double>(lookups);
  state.counters["resumed"] = seen > 0 ? static_cast<double>(resumed) / seen : 0;
}
BENCHMARK(BM_Lookups)
    ->ArgNames({"links", "sessions"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("SSL_CERT_FILE", testing::TestCerts().ca().c_str(), 1);
  testing::TestServer peer;
  peer.Route(geolocation::kZonePath,
             {{"status", 200},
              {"body", R"({"code":0,"message":"0","data":{"addr":"203.0.113.7","country":"中国",)"
                       R"("province":"浙江","city":"杭州","isp":"电信"}})"}});
  setenv("KESTRELIX_ZONE_HOST", peer.hostport().c_str(), 1);
  g_peer = &peer;
  base::log::SetSinkForTest([](std::string_view) {});  // one INFO line per lookup
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
