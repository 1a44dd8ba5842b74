// Associations bound to their link by name: a request leaves through the link it was
// opened for, whatever the main routing table prefers, and a link without a route of its
// own to the server gets that server's error, never an answer by another link.
//
// Two namespaces of our own: "<p>-h" (a multi-homed host: eth1 10.31.0.2 and eth2
// 10.32.0.2, and 2001:db8:31::2 / 2001:db8:32::2) and "<p>-p" (its peer on both links,
// with a fake STUN server on 203.0.113.10 and 2001:db8:f::10). The peer admits a datagram
// only on the link its source address is routed through (a strict reverse-path filter),
// so a request that left by the wrong link is never answered. The host's main table has a
// default route per link (eth2 metric 100, eth1 metric 200) and no source rules. Needs
// root, iproute2 and nftables; skips without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "stuncheck/stun_message.h"
#include "stuncheck/stuncheck.h"
#include "support/fake_stun_server.h"
#include "support/netns.h"
#include "support/stun_blocking.h"

namespace kestrelix::stuncheck {
namespace {

using namespace std::chrono_literals;
using testing::RunInNetns;
using testing::ShStatus;

const std::string kPrefix = "kb" + std::to_string(getpid() % 100000);
const std::string kHost = kPrefix + "-h", kPeer = kPrefix + "-p";

base::IP IP(const char* text) { return *base::IP::Parse(text); }

class BindNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::CanUseNetns() || ShStatus("command -v nft") != 0) {
      skip_ = "needs root, iproute2 and nftables";
      return;
    }
    const std::string h = "ip -n " + kHost + " ", p = "ip -n " + kPeer + " ";
    const std::string cmds[] = {
        "ip netns add " + kHost,
        "ip netns add " + kPeer,
        h + "link set lo up",
        p + "link set lo up",
        h + "link add eth1 type veth peer name a1 netns " + kPeer,
        h + "link add eth2 type veth peer name a2 netns " + kPeer,
        h + "addr add 10.31.0.2/24 dev eth1",
        h + "addr add 2001:db8:31::2/64 dev eth1 nodad",
        h + "addr add fe80::31:2/64 dev eth1 nodad",
        h + "addr add 10.32.0.2/24 dev eth2",
        h + "addr add 2001:db8:32::2/64 dev eth2 nodad",
        p + "addr add 10.31.0.1/24 dev a1",
        p + "addr add 2001:db8:31::1/64 dev a1 nodad",
        p + "addr add 10.32.0.1/24 dev a2",
        p + "addr add 2001:db8:32::1/64 dev a2 nodad",
        p + "addr add 203.0.113.10/32 dev lo",
        p + "addr add 203.0.113.11/32 dev lo",
        p + "addr add 2001:db8:f::10/128 dev lo nodad",
        p + "addr add 2001:db8:f::11/128 dev lo nodad",
        h + "link set eth1 up",
        h + "link set eth2 up",
        p + "link set a1 up",
        p + "link set a2 up",
        // The peer answers ARP only for addresses of the asking link: the server is not
        // on-link for a host that has no route to it.
        "ip netns exec " + kPeer + " sysctl -qw net.ipv4.conf.all.arp_ignore=1",
        "echo 'table inet kbrpf { chain pre { type filter hook prerouting priority -150; "
        "fib saddr . iif oif missing drop; }; }' | ip netns exec " +
            kPeer + " nft -f -",
    };
    for (const auto& c : cmds) {
      if (ShStatus(c) != 0) {
        setup_error_ = "failed: " + c;
        return;
      }
    }
    const bool entered = RunInNetns(kPeer, [] {
      v4_ = std::make_unique<testing::FakeStunServer>("203.0.113.10", "203.0.113.11");
      v6_ = std::make_unique<testing::FakeStunServer>("2001:db8:f::10", "2001:db8:f::11");
    });
    if (!entered || !v4_ || !v6_) {
      setup_error_ = "cannot start the fake servers";
      return;
    }
    v4_->SetHandler(testing::NatHandler(v4_.get(), {}));
    v6_->SetHandler(testing::NatHandler(v6_.get(), {}));
  }

  static void TearDownTestSuite() {
    v4_.reset();
    v6_.reset();
    ShStatus("ip netns del " + kHost);
    ShStatus("ip netns del " + kPeer);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(setup_error_, "");
    // Longer than a neighbour solicitation's retransmission (1 s): a link just brought up
    // can lose its first one, and an exchange on it is then answered only after the second.
    TestRuntime().stun_wait = 1500ms;
  }
  void TearDown() override { TestRuntime().stun_wait = net::kStunWait; }

  // Both links' default routes in the main table, eth2's preferred, or eth2's alone.
  static void Routes(bool eth1_default) {
    const std::string h = "ip -n " + kHost + " ";
    ShStatus(h + "route flush table main default; " + h + "-6 route flush table main default");
    ASSERT_EQ(ShStatus(h + "route add default via 10.32.0.1 dev eth2 metric 100 && " + h +
                       "-6 route add default via 2001:db8:32::1 dev eth2 metric 100"),
              0);
    if (eth1_default) {
      ASSERT_EQ(ShStatus(h + "route add default via 10.31.0.1 dev eth1 metric 200 && " + h +
                         "-6 route add default via 2001:db8:31::1 dev eth1 metric 200"),
                0);
    }
  }

  // One plain exchange with `server` from `local` through `device` (none when empty), in
  // the host namespace: the mapped address the server saw, or the error.
  static base::Result<std::string> Ask(const std::string& version, const std::string& server,
                                       const char* local, const std::string& device) {
    base::Result<std::string> out;
    EXPECT_TRUE(RunInNetns(kHost, [&] {
      auto conn = connectWithLocal(version, server, IP(local), device);
      if (conn.err) {
        out.err = conn.err;
        return;
      }
      Message req = NewBindingRequest();
      auto r = RoundTrip(*conn.value, req, conn.value->RemoteAddr);
      (void)CloseOnLoop(*conn.value);
      if (r.err) {
        out.err = r.err;
        return;
      }
      const ParseResult got = parse(r.value);
      if (got.xorAddr) out.value = got.xorAddr->String();
    }));
    return out;
  }

  static inline std::string skip_, setup_error_;
  static inline std::unique_ptr<testing::FakeStunServer> v4_, v6_;
};

// Each link's request leaves through that link although the main table prefers eth2, and
// the server sees each link's own address. Bound by address alone, eth1's request takes
// eth2's route, and the peer drops it: the fault the binding mends.
TEST_F(BindNetnsTest, EveryLinkLeavesThroughItself) {
  Routes(/*eth1_default=*/true);
  struct Case {
    const char* version;
    std::string server;
    const char* local;
    const char* device;
    std::string want;  // the mapped address, or the error
  };
  const std::string s4 = v4_->Primary(), s6 = v6_->Primary();
  const Case cases[] = {
      {"ipv4", s4, "10.31.0.2", "eth1", "10.31.0.2:"},
      {"ipv4", s4, "10.32.0.2", "eth2", "10.32.0.2:"},
      {"ipv6", s6, "2001:db8:31::2", "eth1", "[2001:db8:31::2]:"},
      {"ipv6", s6, "2001:db8:32::2", "eth2", "[2001:db8:32::2]:"},
      {"ipv4", s4, "10.31.0.2", "", errTimedOut().text()},
      {"ipv6", s6, "2001:db8:31::2", "", errTimedOut().text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " via '" + c.device + "'");
    auto got = Ask(c.version, c.server, c.local, c.device);
    EXPECT_EQ(got.err ? got.err.text() : got.value.substr(0, got.value.rfind(':') + 1), c.want);
  }
}

// A link without a route of its own to the server: its request never takes the other
// link's route, and nothing is sent. IPv6 refuses the send; over IPv4 (where the kernel
// would take the server for a neighbour on eth1) the opening asks for the route first and
// fails with the same error.
TEST_F(BindNetnsTest, LinkWithoutRouteGetsTheServersError) {
  Routes(/*eth1_default=*/false);
  auto v6 = Ask("ipv6", v6_->Primary(), "2001:db8:31::2", "eth1");
  const std::string text = v6.err.text();
  EXPECT_EQ(text.rfind("write udp6 [2001:db8:31::2]:", 0), 0u) << text;
  EXPECT_NE(text.find("->" + v6_->Primary() + ": sendto: Network is unreachable"),
            std::string::npos)
      << text;
  const int before = v4_->requests();
  auto v4 = Ask("ipv4", v4_->Primary(), "10.31.0.2", "eth1");
  EXPECT_EQ(v4.err.text().rfind("write udp4 10.31.0.2:", 0), 0u) << v4.err.text();
  EXPECT_NE(v4.err.text().find("->" + v4_->Primary() + ": sendto: Network is unreachable"),
            std::string::npos)
      << v4.err.text();
  EXPECT_EQ(v4_->requests(), before);
  // eth2 still reaches the server.
  EXPECT_FALSE(Ask("ipv4", v4_->Primary(), "10.32.0.2", "eth2").err);
}

// A binding the system refuses fails the opening: nothing is sent by another link. A
// link-local address binds with the device as its scope and reports it as its zone.
TEST_F(BindNetnsTest, RefusedBindingAndLinkLocalZone) {
  Routes(/*eth1_default=*/true);
  auto gone = Ask("ipv4", v4_->Primary(), "10.31.0.2", "kbnone0");
  EXPECT_EQ(gone.err.text(), "listen udp4 10.31.0.2:0: bind to device kbnone0: No such device");

  std::string local;
  EXPECT_TRUE(RunInNetns(kHost, [&] {
    auto conn = connectWithLocal("ipv6", v6_->Primary(), IP("fe80::31:2"), "eth1");
    ASSERT_FALSE(conn.err) << conn.err.text();
    local = conn.value->LocalAddr.String();
    (void)CloseOnLoop(*conn.value);
  }));
  EXPECT_EQ(local.substr(0, local.rfind(':')), "[fe80::31:2%eth1]");
}

}  // namespace
}  // namespace kestrelix::stuncheck
