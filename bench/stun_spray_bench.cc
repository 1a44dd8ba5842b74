// What an off-path sender costs an exchange. MatchAnswer: the per-datagram price of
// dropping a datagram with another transaction ID, against accepting the answer.
// ExchangeUnderSpray: one exchange whose answer comes after 20 ms while a local sender
// floods the association's port with zero-ID responses; reports the datagrams dropped
// per exchange and that the answer still arrives within its wait.
//
//   stun_spray_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stuncheck/stuncheck.h"
#include "support/fake_stun_server.h"
#include "support/stun_blocking.h"

namespace {

using namespace kestrelix;
using namespace std::chrono_literals;

void BM_MatchAnswer(benchmark::State& state) {
  const bool same_id = state.range(0) != 0;
  stuncheck::TransactionID id{};
  id[0] = 7;
  stuncheck::TransactionID other = id;
  other[11] = 1;
  const auto datagram =
      stuncheck::Encode(stuncheck::kBindingSuccess, id,
                        {stuncheck::XorAddressAttribute(stuncheck::kAttrXorMappedAddress,
                                                        base::IP::V4(203, 0, 113, 5), 40000, id)});
  for (auto _ : state) {
    auto got = stuncheck::MatchAnswer(datagram, same_id ? id : other);
    benchmark::DoNotOptimize(got);
  }
  state.SetLabel(same_id ? "answer (decoded, copied)" : "dropped (another ID)");
}
BENCHMARK(BM_MatchAnswer)->Arg(0)->Arg(1);

void BM_ExchangeUnderSpray(benchmark::State& state) {
  stuncheck::TestRuntime().stun_wait = 3s;
  testing::FakeStunServer server;
  server.SetHandler([](const testing::FakeRequest& r) {
    return std::vector<testing::FakeReply>{{0, testing::SuccessResponse(r, {}), 20ms, {}}};
  });
  auto conn = stuncheck::connectWithLocal("ipv4", server.Primary(), base::IP::V4(127, 0, 0, 1));
  if (conn.err) {
    state.SkipWithError(conn.err.text().c_str());
    return;
  }
  // The sender floods the association's port for the whole run.
  std::atomic<bool> stop{false};
  std::atomic<long> sprayed{0};
  std::thread sender([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len =
        base::ToSockaddr(conn.value->LocalAddr.ip, conn.value->LocalAddr.port, AF_INET, &ss);
    const auto junk = stuncheck::Encode(stuncheck::kBindingSuccess, {}, {});
    while (!stop.load(std::memory_order_relaxed)) {
      if (sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) > 0) {
        ++sprayed;
      }
    }
    close(fd);
  });
  long answered = 0;
  const long sprayed0 = sprayed;
  for (auto _ : state) {
    stuncheck::Message req = stuncheck::NewBindingRequest();
    auto r = RoundTrip(*conn.value, req, conn.value->RemoteAddr);
    if (!r.err) ++answered;
  }
  stop = true;
  sender.join();
  const double it = static_cast<double>(state.iterations());
  state.counters["answered_pct"] = 100.0 * static_cast<double>(answered) / it;
  state.counters["sprayed_per_exchange"] = static_cast<double>(sprayed - sprayed0) / it;
  stuncheck::TestRuntime().stun_wait = net::kStunWait;
}
BENCHMARK(BM_ExchangeUnderSpray)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
