// Against a real RFC 5780 server: coturn listening on 127.0.0.1 and 127.0.0.2, with the
// alternate port at the listening port + 1. Skips when turnserver is not installed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "stuncheck/behavior_tests.h"
#include "stuncheck/detect.h"
#include "support/process.h"
#include "support/stun_blocking.h"

namespace kestrelix::stuncheck {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTurnserver = "/usr/bin/turnserver";

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTurnserver, X_OK) != 0) {
      GTEST_SKIP() << "coturn is not installed (apt-get install coturn); real-server test skipped";
    }
    // A port pair of our own in 34780-34879, away from the well-known 3478 and from
    // other users of coturn on this host: the first free one from a per-process start.
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      const int p = 34780 + 2 * static_cast<int>((getpid() + i) % 50);
      if (PortPairFree(p)) port_ = p;
    }
    ASSERT_NE(port_, 0) << "no free port pair in 34780-34879";
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {
        kTurnserver, "-n",          "--no-cli",         "--no-tls",   "--no-dtls",
        "--no-auth", "--stun-only", "--listening-port", port,         "-L",
        "127.0.0.1", "-L",          "127.0.0.2",        "--log-file", "stdout",
        "--pidfile", "/dev/null",   "--no-stdout-log"};
    turnserver_ = std::make_unique<testing::Process>(std::move(args));
    // Ready once it answers a Binding Request on the primary address.
    TestRuntime().stun_wait = 100ms;
    for (int i = 0; i < 50; ++i) {
      detectState st{"ipv4", "", ""};
      if (!mappingTestsRFC5389WithLocal(Server(), base::IP::Parse("127.0.0.1"), st).err) {
        TestRuntime().stun_wait = net::kStunWait;
        return;
      }
    }
    TestRuntime().stun_wait = net::kStunWait;
    FAIL() << "turnserver did not answer on " << Server();
  }
  void TearDown() override { turnserver_.reset(); }
  // True when UDP p and p+1 are free on both loopback addresses.
  static bool PortPairFree(int p) {
    std::vector<int> fds;
    bool ok = true;
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
      for (int port : {p, p + 1}) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        fds.push_back(fd);
        sockaddr_storage ss;
        const socklen_t len = base::ToSockaddr(*base::IP::Parse(ip), port, AF_INET, &ss);
        ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
      }
    }
    for (int fd : fds) close(fd);
    return ok;
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<testing::Process> turnserver_;
  int port_ = 0;
};

TEST_F(CoturnTest, NoNATOnLoopback) {
  auto r = DetectWithLocal(Server(), "127.0.0.1", "ipv4");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.RFCMethod, kRFC5780);
  EXPECT_EQ(r.value.MappingBehavior, kNoNAT);
  EXPECT_EQ(r.value.FilteringBehavior, kEndpointIndependent);
  EXPECT_EQ(r.value.NATType, kFullCone);
  EXPECT_EQ(r.value.ExternalIP, "127.0.0.1");
  EXPECT_TRUE(r.value.Errors.empty());

  // From the wildcard address the mapping is compared through the alternate address:
  // coturn's OTHER-ADDRESS must lead to 127.0.0.2 and the alternate port.
  detectState st{"ipv4", "", ""};
  auto m = mappingTests5780WithLocal(Server(), std::nullopt, st);
  ASSERT_FALSE(m.err) << m.err.text();
  EXPECT_EQ(st.NatMappingBehavior, kEndpointIndependent);
}

}  // namespace
}  // namespace kestrelix::stuncheck
