// The binary against a nameserver that never answers: every lookup ends by the run's
// limits (the request limit, -timeout, a stop signal), not by the system resolver's.
//
//   kxnd<pid>: eth0 10.77.0.2/24 (default route) <-> kxpeer0; 10.77.0.53/32 on lo, where a
//   UDP socket of this test is bound to port 53 and never reads: queries are taken and
//   never answered (no ICMP error either).
//   /etc/netns/kxnd<pid>/resolv.conf: nameserver 10.77.0.53 with a 20 s query time-out,
//   which `ip netns exec` mounts over /etc/resolv.conf for the binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

namespace kestrelix::geolocation {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::NetnsScope;
using testing::Process;
using testing::ShStatus;

class SilentNameserver {
 public:
  SilentNameserver() : ns_("kxnd" + std::to_string(getpid())) {
    Teardown();
    ok_ = ShStatus("set -e; ip netns add " + ns_ + "; ip -n " + ns_ + " link set lo up; ip -n " +
                   ns_ + " link add eth0 type veth peer name kxpeer0; ip -n " + ns_ +
                   " addr add 10.77.0.2/24 dev eth0; ip -n " + ns_ + " link set eth0 up; ip -n " +
                   ns_ + " link set kxpeer0 up; ip -n " + ns_ +
                   " route add default dev eth0; ip -n " + ns_ +
                   " addr add 10.77.0.53/32 dev lo") == 0;
    ok_ = ok_ && BindSilentSocket();
    fs::create_directories(Dir());
    // Each query waits 20 s, longer than a lookup's 10 s request limit.
    std::ofstream(Dir() + "/resolv.conf")
        << "nameserver 10.77.0.53\noptions timeout:20 attempts:1\n";
  }
  ~SilentNameserver() {
    if (sock_ >= 0) close(sock_);
    Teardown();
  }
  SilentNameserver(const SilentNameserver&) = delete;
  SilentNameserver& operator=(const SilentNameserver&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return ns_; }

 private:
  std::string Dir() const { return "/etc/netns/" + ns_; }
  void Teardown() {
    ShStatus("ip netns del " + ns_);
    std::error_code ec;
    fs::remove_all(Dir(), ec);
  }
  // The nameserver's socket, made inside the namespace by this thread for a moment.
  bool BindSilentSocket() {
    const NetnsScope in(ns_);
    if (!in.ok()) return false;
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "10.77.0.53", &a.sin_addr);
    return sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  std::string ns_;
  bool ok_ = false;
  int sock_ = -1;
};

struct Outcome {
  bool ended = false;
  double seconds = 0;
  std::string out;
};

// Runs the binary in `ns` with `flags`; sends SIGTERM after `stopAfter` when that is not
// zero; kills it (and fails) when it has not ended after `hardLimit`.
Outcome RunBinary(const std::string& ns, const std::vector<std::string>& flags,
                  milliseconds stopAfter, seconds hardLimit) {
  const std::string bin = fs::read_symlink("/proc/self/exe").parent_path() / "kestrelix";
  char outPath[] = "/tmp/kxnet-dns-out-XXXXXX";
  const int outFd = mkstemp(outPath);
  std::vector<std::string> args = {"ip",
                                   "netns",
                                   "exec",
                                   ns,
                                   "env",
                                   "KESTRELIX_ZONE_HOST=zone.example",
                                   "KESTRELIX_IPDATA_HOST=ipdata.example",
                                   bin,
                                   "-no-nat-check",
                                   "-no-upnp"};
  args.insert(args.end(), flags.begin(), flags.end());
  const auto start = Clock::now();
  // `ip netns exec` and env exec in turn: the process is the binary.
  Process run(args, outPath, "/dev/null");
  Outcome r;
  bool stopped = stopAfter.count() == 0;
  // Bounded by hardLimit.
  while (Clock::now() - start < hardLimit) {
    if (run.Exited()) {
      r.ended = true;
      break;
    }
    if (!stopped && Clock::now() - start >= stopAfter) {
      run.Signal(SIGTERM);
      stopped = true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r.ended) run.Kill();
  std::ifstream in(outPath);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  close(outFd);
  unlink(outPath);
  return r;
}

TEST(SilentNameserver, LookupsEndByTheRunsLimits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "kestrelix")) {
    GTEST_SKIP() << "the kestrelix binary is not built";
  }
  SilentNameserver ns;
  ASSERT_TRUE(ns.ok());
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    milliseconds stopAfter;
    double minSeconds, maxSeconds;  // of the whole run
    const char* cause;              // in the document's error line
  } cases[] = {
      {"-timeout 3", {"-timeout", "3"}, milliseconds(0), 2.5, 5, "context deadline exceeded"},
      {"stop signal", {}, milliseconds(1500), 1.2, 3.5, "context canceled"},
      // Each service's name waits out its own 10 s request limit, one after the other.
      {"request limit", {}, milliseconds(0), 19, 25, "Resolving timed out after 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = RunBinary(ns.name(), c.flags, c.stopAfter, seconds(90));
    ASSERT_TRUE(r.ended) << "still running after " << r.seconds << " s";
    EXPECT_GE(r.seconds, c.minSeconds);
    EXPECT_LE(r.seconds, c.maxSeconds);
    EXPECT_NE(r.out.find("IP地理位置查询失败"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.cause), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kestrelix::geolocation
