// The NAT step of many links at once: one vote per link, every vote started at the same
// moment, each asking every server of the list, against fake servers on loopback that
// behave like a port-restricted NAT (answers to CHANGE-REQUEST never arrive, so Tests II
// and III of the filtering test time out and one link takes two STUN waits, as on real
// paths). Reports wall time, CPU time, peak RSS, peak threads and descriptors, the votes
// won and the exchanges lost.
//
//   stun_links_bench [--links=1024] [--servers=29] [--pace_us=20] [--pace_burst=64]
//                    [--threads]   one thread per link calling the blocking vote
//                                  (the shape of a run's per-interface tasks)
//                    [--farm_rcvbuf=BYTES]  a shallow queue in front of each fake server
//                                  (SO_RCVBUF), which drops what a burst brings beyond it
//
// The fakes run in a child process with one thread, so the measured process holds only
// the detection's own threads and descriptors. Link i sends from 127.2.x.y and server j
// listens on 127.3.j.1 and 127.3.j.2: loopback needs no address configuration for these.
// Run it under the limits of a capped host with stun_links_bench.sh.
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/ip.h"
#include "model/model.h"
#include "net/fd_budget.h"
#include "stun_bench_farm.h"
#include "stuncheck/stun_message.h"
#include "stuncheck/stuncheck.h"
#include "stuncheck/vote.h"
#include "support/stun_blocking.h"

using namespace kestrelix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPrimaryPort = 3478;
constexpr int kAlternatePort = 3479;
// What the fake NAT reports as the mapped address: one public IP, the link's own port
// (endpoint-independent mapping: the same towards every server address).
const base::IP kPublicIP = base::IP::V4(198, 51, 100, 7);

std::string ServerIP(int j, int which) {
  return "127.3." + std::to_string(j) + "." + std::to_string(which);
}

std::string LinkIP(int i) {
  return "127.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

// The fake servers' process: three sockets per server (primary address, alternate IP at
// the primary port, alternate address), one epoll loop. A plain Binding Request gets a
// success response with XOR-MAPPED-ADDRESS and OTHER-ADDRESS from the socket it reached;
// a request with CHANGE-REQUEST is dropped, as a port-restricted NAT drops the answer.
[[noreturn]] void RunFarm(int servers, int rcvbuf, int ready_fd) {
  const int ep = epoll_create1(0);
  std::vector<int> fds;
  std::vector<int> owner;
  for (int j = 0; j < servers; ++j) {
    const std::pair<int, int> binds[] = {{1, kPrimaryPort}, {2, kPrimaryPort}, {2, kAlternatePort}};
    for (auto [which, port] : binds) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_storage ss;
      const socklen_t len =
          base::ToSockaddr(*base::IP::Parse(ServerIP(j, which)), port, AF_INET, &ss);
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        std::perror("farm bind");
        _exit(2);
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(fds.size());
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      fds.push_back(fd);
      owner.push_back(j);
    }
  }
  (void)!write(ready_fd, "r", 1);
  close(ready_fd);
  std::vector<epoll_event> events(256);
  std::uint8_t buf[1500];
  for (;;) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int e = 0; e < n; ++e) {
      const int fd = fds[events[e].data.u32];
      const int j = owner[events[e].data.u32];
      for (int k = 0; k < 64; ++k) {
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        const ssize_t got =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (got < 0) break;
        auto msg = stuncheck::Decode(std::vector<std::uint8_t>(buf, buf + got));
        if (!msg || msg->type != stuncheck::kBindingRequest) continue;
        if (msg->Find(stuncheck::kAttrChangeRequest) != nullptr) continue;  // filtered
        const int port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
        const auto reply = stuncheck::Encode(
            stuncheck::kBindingSuccess, msg->transaction_id,
            {stuncheck::XorAddressAttribute(stuncheck::kAttrXorMappedAddress, kPublicIP, port,
                                            msg->transaction_id),
             stuncheck::AddressAttribute(stuncheck::kAttrOtherAddress,
                                         *base::IP::Parse(ServerIP(j, 2)), kAlternatePort)});
        (void)!sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }
}

class Farm {
 public:
  Farm(int servers, int rcvbuf) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      RunFarm(servers, rcvbuf, p[1]);
    }
    close(p[1]);
    char c;
    if (read(p[0], &c, 1) != 1) {
      std::fprintf(stderr, "the fake servers did not start\n");
      std::exit(2);
    }
    close(p[0]);
    for (int j = 0; j < servers; ++j) {
      list_ += (j ? "," : "") + ServerIP(j, 1) + ":" + std::to_string(kPrimaryPort);
    }
  }
  ~Farm() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& list() const { return list_; }

 private:
  pid_t pid_ = -1;
  std::string list_;
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Peaks of threads (every 20 ms) and descriptors (every 200 ms); its own CPU time is reported
// so it can be taken off the process's.
class Sampler {
 public:
  Sampler()
      : t_([this] {
          // Descriptors are counted every tenth pass: listing tens of thousands is not free.
          for (int pass = 0; !stop_; ++pass) {
            peak_threads_ = std::max(peak_threads_.load(), bench::Threads());
            if (pass % 10 == 0) peak_fds_ = std::max(peak_fds_.load(), bench::OpenFds());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          cpu_ = ThreadCpuSeconds();
        }) {}
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  int peak_threads() const { return peak_threads_; }
  int peak_fds() const { return peak_fds_; }
  double cpu() const { return cpu_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_threads_{0}, peak_fds_{0};
  double cpu_ = 0;
  std::thread t_;
};

struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, won = 0, port_restricted = 0, error_lines = 0;
  std::string first_error;

  void Add(const base::Result<stuncheck::DetectResult>& r) {
    std::lock_guard<std::mutex> lock(mu);
    ++done;
    if (!r.err) ++won;
    if (!r.err && r.value.NATType == stuncheck::kPortRestrictedCone) ++port_restricted;
    error_lines += static_cast<int>(r.value.Errors.size());
    if (first_error.empty() && !r.value.Errors.empty()) first_error = r.value.Errors.front();
    cv.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int links = 1024, servers = 29, pace_us = -1, pace_burst = net::Pacing{}.burst, rcvbuf = 0;
  bool threads = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--links=", 8) == 0)
      links = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--servers=", 10) == 0)
      servers = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--pace_us=", 10) == 0)
      pace_us = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--pace_burst=", 13) == 0)
      pace_burst = std::atoi(argv[i] + 13);
    else if (std::strncmp(argv[i], "--farm_rcvbuf=", 14) == 0)
      rcvbuf = std::atoi(argv[i] + 14);
    else if (std::strcmp(argv[i], "--threads") == 0)
      threads = true;
  }
  const auto soft_at_start = bench::SoftNoFile();
  bench::RaiseNoFile();        // as the entry does at start
  Farm farm(servers, rcvbuf);  // before any thread starts
  setenv(model::kServersIPv4Env, farm.list().c_str(), 1);
  if (pace_us >= 0)
    stuncheck::TestRuntime().pacing = {std::chrono::microseconds(pace_us), pace_burst};

  const int base_threads = bench::Threads(), base_fds = bench::OpenFds();
  Tally tally;
  Sampler sampler;
  const auto cpu0 = bench::GetUsage().cpu_s;
  const auto t0 = Clock::now();
  std::vector<std::thread> per_link;
  int not_started = 0;
  if (threads) {
    for (int i = 0; i < links; ++i) {
      try {
        per_link.emplace_back([&tally, i] {
          tally.Add(stuncheck::DetectDefaultServersWithLocal(LinkIP(i), "ipv4"));
        });
      } catch (const std::system_error&) {
        not_started = links - i;  // a capped host: the remaining links get no task
        break;
      }
    }
    for (auto& t : per_link) t.join();
  } else {
    for (int i = 0; i < links; ++i) {
      stuncheck::DetectDefaultServersAsync(
          stuncheck::TestRuntime(), LinkIP(i), "ipv4",
          [&tally](base::Result<stuncheck::DetectResult> r) { tally.Add(r); });
    }
    std::unique_lock<std::mutex> lock(tally.mu);
    tally.cv.wait(lock, [&] { return tally.done == links; });
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  sampler.Stop();
  const auto usage = bench::GetUsage();

  std::printf(
      "links=%d servers=%d mode=%s pace_us=%d farm_rcvbuf=%d soft_nofile=%lu->%lu "
      "budget=%zu\n",
      links, servers, threads ? "threads" : "engine", pace_us, rcvbuf,
      static_cast<unsigned long>(soft_at_start), static_cast<unsigned long>(bench::SoftNoFile()),
      net::ProcessFdBudget().capacity());
  std::printf(
      "wall_s=%.3f cpu_s=%.3f peak_rss_mib=%.1f peak_threads=%d (before %d) "
      "peak_fds=%d (before %d)\n",
      wall, usage.cpu_s - cpu0 - sampler.cpu(), usage.max_rss_kib / 1024.0,
      sampler.peak_threads() - 1, base_threads, sampler.peak_fds(), base_fds);
  std::printf("votes_won=%d/%d port_restricted=%d error_lines=%d links_without_task=%d%s%s\n",
              tally.won, links, tally.port_restricted, tally.error_lines, not_started,
              tally.first_error.empty() ? "" : " first_error=", tally.first_error.c_str());
  std::fflush(stdout);
  // The process ends here, as a run does once its document is out.
  return tally.port_restricted == links ? 0 : 1;
}
