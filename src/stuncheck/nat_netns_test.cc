// NAT detection through real Linux NAT routers, against coturn as the RFC 5780 server.
//
// Three namespaces of our own: "<p>-lan" (the host under test), "<p>-rtr" (a router
// with nftables NAT) and "<p>-pub" (coturn on 203.0.113.10/.11 and 2001:db8:f::10/::11).
// The detections run on a thread that entered "<p>-lan"; the tasks they start inherit
// that namespace. Needs root, iproute2, nftables and coturn; skips without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"
#include "stuncheck/behavior_tests.h"
#include "stuncheck/detect.h"
#include "stuncheck/host_resolver.h"
#include "stuncheck/vote.h"
#include "support/fake_stun_server.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/stun_blocking.h"

// Runs whole detections against live kernel NAT and checks the verdicts, external addresses and
// error lines. The fixture builds one routed topology per suite and waits until coturn answers
// across it. A test then picks its NAT through the source address it detects from and an optional
// nftables rule, which TearDown removes again. The STUN wait and the server-list variable are
// process-wide, so code that changes them must restore them before the next test. The resolver
// tests need no topology: one uses an empty namespace, the other runs this binary again as a child
// with a private resolv.conf.
extern char** environ;

namespace kestrelix::stuncheck {
namespace {

using namespace std::chrono_literals;

// The process ID keeps the names of concurrent runs apart: 4242 gives "kxn4242-lan", and 1234567
// gives "kxn34567-lan".
const std::string kPrefix = "kxn" + std::to_string(getpid() % 100000);
// Built from kPrefix, so these must stay below it: globals in one source file are initialized in
// the order they are defined.
const std::string kLan = kPrefix + "-lan", kRtr = kPrefix + "-rtr", kPub = kPrefix + "-pub";

using testing::Process;
using testing::RunInEmptyNetns;
using testing::RunInNetns;
using testing::ShStatus;

class NatNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A missing prerequisite becomes a skip. Once these checks pass, a setup problem goes to
    // setup_error_ and fails the tests instead.
    if (geteuid() != 0 || ShStatus("command -v ip") != 0 || ShStatus("command -v nft") != 0 ||
        access("/usr/bin/turnserver", X_OK) != 0) {
      skip_ = "needs root, iproute2, nftables and coturn";
      return;
    }
    // Order matters: a veth pair needs both namespaces, and a gateway is accepted only once its
    // link is up and its subnet reachable. "nodad" makes the IPv6 addresses usable at once instead
    // of after duplicate address detection. The public side's default route carries replies back
    // to the LAN addresses that are not translated.
    const std::string cmds[] = {
        "ip netns add " + kPub,
        "ip netns add " + kRtr,
        "ip netns add " + kLan,
        "ip -n " + kRtr + " link add wan type veth peer name eth0 netns " + kPub,
        "ip -n " + kRtr + " link add lan type veth peer name eth0 netns " + kLan,
        "ip -n " + kPub + " addr add 203.0.113.10/24 dev eth0",
        "ip -n " + kPub + " addr add 203.0.113.11/24 dev eth0",
        "ip -n " + kPub + " addr add 2001:db8:f::10/64 dev eth0 nodad",
        "ip -n " + kPub + " addr add 2001:db8:f::11/64 dev eth0 nodad",
        "ip -n " + kRtr + " addr add 203.0.113.1/24 dev wan",
        "ip -n " + kRtr + " addr add 2001:db8:f::1/64 dev wan nodad",
        "ip -n " + kRtr + " addr add 192.168.77.1/24 dev lan",
        "ip -n " + kRtr + " addr add 198.51.100.1/24 dev lan",
        "ip -n " + kRtr + " addr add 2001:db8:1::1/64 dev lan nodad",
        "ip -n " + kLan + " addr add 192.168.77.2/24 dev eth0",
        "ip -n " + kLan + " addr add 198.51.100.2/24 dev eth0",
        "ip -n " + kLan + " addr add 2001:db8:1::2/64 dev eth0 nodad",
        "ip -n " + kPub + " link set eth0 up",
        "ip -n " + kPub + " link set lo up",
        "ip -n " + kRtr + " link set wan up",
        "ip -n " + kRtr + " link set lan up",
        "ip -n " + kLan + " link set eth0 up",
        "ip -n " + kLan + " link set lo up",
        "ip netns exec " + kRtr + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + kRtr + " sysctl -qw net.ipv6.conf.all.forwarding=1",
        "ip -n " + kLan + " route add default via 192.168.77.1",
        "ip -n " + kLan + " -6 route add default via 2001:db8:1::1",
        "ip -n " + kPub + " route add default via 203.0.113.1",
        "ip -n " + kPub + " -6 route add default via 2001:db8:f::1",
    };
    // Stops at the first failure, as later commands build on earlier ones. Namespaces already made
    // are removed in TearDownTestSuite, which gtest still runs.
    for (const auto& c : cmds) {
      if (ShStatus(c) != 0) {
        setup_error_ = "failed: " + c;
        return;
      }
    }
    try {
      coturn_ = std::make_unique<Process>(std::vector<std::string>{"ip",
                                                                   "netns",
                                                                   "exec",
                                                                   kPub,
                                                                   "turnserver",
                                                                   "-n",
                                                                   "--no-cli",
                                                                   "--no-tls",
                                                                   "--no-dtls",
                                                                   "--no-auth",
                                                                   "--stun-only",
                                                                   "--listening-port",
                                                                   "3478",
                                                                   "-L",
                                                                   "203.0.113.10",
                                                                   "-L",
                                                                   "203.0.113.11",
                                                                   "-L",
                                                                   "2001:db8:f::10",
                                                                   "-L",
                                                                   "2001:db8:f::11",
                                                                   "--pidfile",
                                                                   "/dev/null",
                                                                   "--no-stdout-log"});
    } catch (const std::runtime_error&) {
      // Control still goes on to the polling below; the empty() checks after it keep this first
      // error from being overwritten.
      setup_error_ = "cannot start coturn";
    }
    // Ready once it answers both families from the LAN side (no NAT rule yet).
    TestRuntime().stun_wait = 100ms;
    bool ready = false;
    // Probing from the LAN checks forwarding and the return routes as well as coturn. There are at
    // most 50 rounds, and a round tries IPv6 only if IPv4 has just answered.
    const bool entered = RunInNetns(kLan, [&] {
      for (int i = 0; i < 50 && !ready; ++i) {
        // Fresh states each round, so nothing from a failed attempt carries over.
        detectState a{"ipv4", "", ""}, b{"ipv6", "", ""};
        ready = !mappingTestsRFC5389WithLocal("203.0.113.10:3478", std::nullopt, a).err &&
                !mappingTestsRFC5389WithLocal("[2001:db8:f::10]:3478", std::nullopt, b).err;
      }
    });
    TestRuntime().stun_wait = net::kStunWait;
    // Tested before `ready`, which is also false when the namespace could not be entered; the more
    // precise cause is the one reported.
    if (!entered && setup_error_.empty()) setup_error_ = "cannot enter " + kLan;
    if (!ready && setup_error_.empty()) setup_error_ = "coturn did not answer";
  }

  static void TearDownTestSuite() {
    // Goes before the namespaces, because a process still running inside one keeps it alive after
    // its name is deleted.
    coturn_.reset();
    for (const auto& ns : {kLan, kRtr, kPub}) ShStatus("ip netns del " + ns);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // A fatal failure in SetUp keeps the test body from running, so each test reports the stored
    // setup error rather than a misleading detection result.
    ASSERT_EQ(setup_error_, "");
    TestRuntime().stun_wait = 400ms;
  }
  void TearDown() override {
    TestRuntime().stun_wait = net::kStunWait;
    // The status is ignored because tests without a rule have no table to delete. Where there is
    // one it must go: loading the same table again appends to its chain, and the earlier
    // masquerade rule would still match first.
    ShStatus("ip netns exec " + kRtr + " nft delete table ip kxnat");
  }

  static void Masquerade(const std::string& flags) {
    const std::string rules =
        "table ip kxnat { chain post { type nat hook postrouting priority 100; "
        "oifname \"wan\" ip saddr 192.168.77.0/24 masquerade " +
        flags + "; }; }";
    // The single quotes protect the inner double quotes, braces and semicolons from the shell. A
    // pipeline's status is that of its last command, so the check sees nft's result.
    ASSERT_EQ(ShStatus("echo '" + rules + "' | ip netns exec " + kRtr + " nft -f -"), 0) << rules;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. If the namespace
  // cannot be entered, the caller gets a default-constructed result along with the recorded
  // failure.
  static base::Result<DetectResult> Detect(const std::string& server, const std::string& local,
                                           const std::string& version) {
    base::Result<DetectResult> r;
    EXPECT_TRUE(RunInNetns(kLan, [&] { r = DetectWithLocal(server, local, version); }));
    return r;
  }

  static inline std::string skip_, setup_error_;
  static inline std::unique_ptr<Process> coturn_;
};

// No rule is loaded, so the server sees the LAN host's own address. Replies sent from coturn's
// other address or port are routed straight back, hence endpoint-independent filtering.
TEST_F(NatNetnsTest, NoNATBothFamilies) {
  auto v4 = Detect("203.0.113.10:3478", "198.51.100.2", "ipv4");
  ASSERT_FALSE(v4.err) << v4.err.text();
  EXPECT_EQ(v4.value.RFCMethod, kRFC5780);
  EXPECT_EQ(v4.value.MappingBehavior, kNoNAT);
  EXPECT_EQ(v4.value.FilteringBehavior, kEndpointIndependent);
  EXPECT_EQ(v4.value.ExternalIP, "198.51.100.2");

  auto v6 = Detect("[2001:db8:f::10]:3478", "2001:db8:1::2", "ipv6");
  ASSERT_FALSE(v6.err) << v6.err.text();
  EXPECT_EQ(v6.value.MappingBehavior, kNoNAT);
  EXPECT_EQ(v6.value.FilteringBehavior, kEndpointIndependent);
  EXPECT_EQ(v6.value.NATType, kFullCone);
  EXPECT_EQ(v6.value.ExternalIP, "2001:db8:1::2");
}

// Plain masquerade keeps a free source port, so each destination sees the same external port. A
// reply from an address or port the host has not sent to matches no tracked connection and is not
// passed to the LAN.
TEST_F(NatNetnsTest, PortPreservingMasqueradeIsPortRestrictedCone) {
  Masquerade("");
  auto r = Detect("203.0.113.10:3478", "192.168.77.2", "ipv4");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.RFCMethod, kRFC5780);
  EXPECT_EQ(r.value.MappingBehavior, kEndpointIndependent);
  EXPECT_EQ(r.value.FilteringBehavior, kAddressPortDependent);
  EXPECT_EQ(r.value.NATType, kPortRestrictedCone);
  EXPECT_EQ(r.value.ExternalIP, "203.0.113.1");
}

// With fully-random, each new connection gets its own random source port, so the external port
// changes with the destination address or port and the mapping counts as address and port
// dependent.
TEST_F(NatNetnsTest, RandomPortMasqueradeIsSymmetric) {
  Masquerade("fully-random");
  auto r = Detect("203.0.113.10:3478", "192.168.77.2", "ipv4");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.MappingBehavior, kAddressPortDependent);
  EXPECT_EQ(r.value.FilteringBehavior, kAddressPortDependent);
  EXPECT_EQ(r.value.NATType, kSymmetric);
}

// The vote over an environment list: the real server wins, a silent one and an
// unresolvable one only add error lines.
TEST_F(NatNetnsTest, VoteThroughNAT) {
  Masquerade("");
  setenv(model::kServersIPv4Env, "203.0.113.10:3478,203.0.113.99:3478,[2001:db8:f::10]:3478", 1);
  base::Result<DetectResult> r;
  EXPECT_TRUE(RunInNetns(kLan, [&] { r = DetectDefaultServersWithLocal("192.168.77.2", "ipv4"); }));
  // Cleared before the first ASSERT, whose early return would otherwise leave the list set for
  // later tests.
  unsetenv(model::kServersIPv4Env);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.NATType, kPortRestrictedCone);
  EXPECT_EQ(r.value.Server, "203.0.113.10:3478");
  // Four lines per failed server: its endpoint line, then one per method.
  ASSERT_EQ(r.value.Errors.size(), 8u);
  const std::string v6 = "address 2001:db8:f::10: no suitable address found";
  // Searched by value, so the test does not depend on the order of the error lines.
  EXPECT_NE(std::find(r.value.Errors.begin(), r.value.Errors.end(),
                      "RFC3489/[2001:db8:f::10]:3478: " + v6),
            r.value.Errors.end());
  EXPECT_NE(std::find(r.value.Errors.begin(), r.value.Errors.end(),
                      "203.0.113.99:3478: timed out waiting for response"),
            r.value.Errors.end());
}

// Beside the real server, three listed servers that never answer, and a sender on the
// public side that answers every request they receive with responses carrying a zero or
// wrong transaction ID, the request itself, and garbage. The vote's verdict, external
// address and error lines come from coturn and the silent servers alone.
TEST_F(NatNetnsTest, SprayingSenderBesideRealServer) {
  using testing::FakeStunServer;
  using testing::Sprayer;
  // "addr replace", unlike "addr add", also succeeds when the address is already there.
  for (const char* a : {"203.0.113.20", "203.0.113.21", "203.0.113.22", "203.0.113.23",
                        "203.0.113.24", "203.0.113.25", "203.0.113.66"}) {
    ASSERT_EQ(ShStatus("ip -n " + kPub + " addr replace " + a + "/24 dev eth0"), 0);
  }
  // Declared before the servers and so destroyed after them, as their handlers come from this
  // object.
  std::unique_ptr<Sprayer> sprayer;
  std::vector<std::unique_ptr<FakeStunServer>> silent;
  std::string list = "203.0.113.10:3478";
  // A socket stays in the network namespace where it was created, so the peers are built inside
  // the public one and keep serving it after the call returns.
  const bool entered = RunInNetns(kPub, [&] {
    sprayer = std::make_unique<Sprayer>(
        Sprayer::kZeroID | Sprayer::kWrongID | Sprayer::kGarbage | Sprayer::kOwnRequest,
        "203.0.113.66");
    // Each server takes two neighbouring addresses: i = 0 gives .20 and .21, i = 1 gives .22 and
    // .23, i = 2 gives .24 and .25.
    for (int i = 0; i < 3; ++i) {
      const std::string ip1 = "203.0.113." + std::to_string(20 + 2 * i);
      const std::string ip2 = "203.0.113." + std::to_string(21 + 2 * i);
      silent.push_back(std::make_unique<FakeStunServer>(ip1, ip2));
      silent.back()->SetHandler(sprayer->Watch(silent.back().get(), nullptr));
      list += "," + silent.back()->Primary();
    }
  });
  ASSERT_TRUE(entered) << kPub;
  setenv(model::kServersIPv4Env, list.c_str(), 1);
  base::Result<DetectResult> r;
  // Detects from the untranslated address, so the right verdict is no NAT with a full cone.
  EXPECT_TRUE(RunInNetns(kLan, [&] { r = DetectDefaultServersWithLocal("198.51.100.2", "ipv4"); }));
  unsetenv(model::kServersIPv4Env);

  // Without this the test could pass although nothing was sprayed.
  EXPECT_GT(sprayer->sent(), 0);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.Server, "203.0.113.10:3478");
  EXPECT_EQ(r.value.NATType, kFullCone);
  EXPECT_EQ(r.value.MappingBehavior, kNoNAT);
  EXPECT_EQ(r.value.ExternalIP, "198.51.100.2");
  // Three silent servers with four lines each.
  ASSERT_EQ(r.value.Errors.size(), 12u);
  for (const auto& e : r.value.Errors) {
    EXPECT_NE(e.find("timed out waiting for response"), std::string::npos) << e;
  }
}

// A host name that does not resolve: the resolver's error behind "lookup <host>: ". Run
// in a namespace of this thread's own with no route anywhere, so no query leaves it.
TEST(ResolverNetnsTest, UnresolvableNameInEmptyNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  base::Result<DetectResult> r, vote;
  TestRuntime().stun_wait = 100ms;
  // The body only records results. The wait is restored before the first ASSERT, since a plain
  // TEST has no TearDown to do it.
  const bool made = RunInEmptyNetns([&] {
    r = DetectWithLocal("stun.invalid:3478", "", "ipv4");
    // The same through the vote, whose tasks run the resolver on their small stacks.
    setenv(model::kServersIPv4Env, "stun.invalid:3478,localhost:3478", 1);
    vote = DetectDefaultServersWithLocal("", "ipv4");
    unsetenv(model::kServersIPv4Env);
  });
  TestRuntime().stun_wait = net::kStunWait;
  ASSERT_TRUE(made) << "unshare(CLONE_NEWNET)";
  EXPECT_EQ(vote.err.text(), "inconclusive: no valid results");
  // Two failed servers with four lines each. The single detection below has three, one per method,
  // without the endpoint line.
  EXPECT_EQ(vote.value.Errors.size(), 8u);
  ASSERT_EQ(r.value.Errors.size(), 3u);
  // rfind with position 0 is a prefix test; the text that follows comes from the system resolver
  // and may vary.
  EXPECT_EQ(r.value.Errors[0].rfind("RFC5780/stun.invalid:3478: lookup stun.invalid: ", 0), 0u)
      << r.value.Errors[0];
  EXPECT_EQ(r.err.text().rfind("lookup stun.invalid: ", 0), 0u);
}

// The system resolver against a nameserver that never answers: every caller gets
// "lookup <name>: timed out" at its own deadline, and callers share the one lookup (one
// query on the wire). Runs in a child process of this binary with a mount and a network
// namespace of its own: /etc/resolv.conf names 127.0.0.1, where a socket of the child
// receives the queries and answers none; nothing leaves the namespace.
constexpr const char* kResolverChildEnv = "KXSTUN_SILENT_NAMESERVER_CHILD";

TEST(SilentNameserverChild, Run) {
  if (getenv(kResolverChildEnv) == nullptr) GTEST_SKIP() << "run by SilentNameserverNetnsTest";
  // Must precede the first lookup: unshare moves only the calling thread, and threads started
  // later inherit its namespaces. A resolver thread already running would stay in the old ones.
  ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << strerror(errno);
  // Where "/" is a shared mount, the bind mount below would otherwise propagate to the host and
  // replace its resolv.conf too.
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  char conf[] = "/tmp/kxstun-resolv-XXXXXX";
  const int cfd = mkstemp(conf);
  ASSERT_GE(cfd, 0);
  // One attempt with a five-second timeout outlasts the 300 ms deadlines below, so the lookup is
  // still in flight for each caller and no retransmission adds to the query count.
  const std::string text = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
  ASSERT_EQ(write(cfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(cfd);
  // The result is checked only after the unlink, so the temporary file is removed even if the
  // mount fails.
  const int mounted = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  unlink(conf);  // the bind mount keeps the file while the child lives
  ASSERT_EQ(mounted, 0) << strerror(errno);
  // A new network namespace starts with its loopback interface down.
  ASSERT_EQ(ShStatus("ip link set lo up"), 0);
  // Non-blocking, so the counting loop below ends once the queue is empty.
  const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage ss;
  const socklen_t len = base::ToSockaddr(base::IP::V4(127, 0, 0, 1), 53, AF_INET, &ss);
  ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);

  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    auto r = SystemResolveHost("stun.example.net", AddressFamily::kIPv4, start + 300ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.err.text(), "lookup stun.example.net: timed out");
    // The lower bound shows that the caller really waited rather than getting an early error; the
    // upper one leaves 500 ms for scheduling.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 800ms);
  }
  int queries = 0;
  std::uint8_t buf[512];
  while (recv(dns, buf, sizeof buf, 0) > 0) ++queries;
  EXPECT_EQ(queries, 1) << "the second caller joins the lookup in flight";

  // Through a detection: one STUN wait for the name, then every method reports it.
  TestRuntime().stun_wait = 300ms;
  const auto start = Clock::now();
  auto d = DetectWithLocal("stun.example.net:3478", "", "ipv4");
  // Three methods each waiting 300 ms for the name would need 900 ms, so this bound shows the wait
  // happens once.
  EXPECT_LT(Clock::now() - start, 800ms);
  TestRuntime().stun_wait = net::kStunWait;
  ASSERT_EQ(d.value.Errors.size(), 3u);
  EXPECT_EQ(d.value.Errors[2], "RFC3489/stun.example.net:3478: lookup stun.example.net: timed out");
  close(dns);
}

TEST(SilentNameserverNetnsTest, EachCallerWaitsOnlyUntilItsDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (getenv(kResolverChildEnv) != nullptr) GTEST_SKIP();
  // argv[0] is also the path to execute, and /proc/self/exe names this same binary. The filter
  // limits the child to the one test.
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=SilentNameserverChild.Run", nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kResolverChildEnv) + "=1");
  std::vector<char*> env;
  // Pointers are taken only after the last push_back, since growing env_text can move the strings'
  // storage.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), env.data()),
            0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // gtest exits with 0 only if no test failed; a child killed by a signal fails the WIFEXITED
  // part.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace kestrelix::stuncheck
