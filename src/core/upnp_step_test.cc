/*
 * Checks the two ends of the UPnP step: how an interface enumeration becomes the probe's host
 * view, and what a failed probe leaves behind. The first test calls UPnPHostOf directly on
 * hand-made interfaces. The second runs the coroutine through DetectOnLoop, which holds the test
 * thread until the step ends, and then compares the result fields and the captured log lines.
 */
#include "core/upnp_step.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/executor.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "support/block_on.h"
#include "support/own_runtime.h"

namespace kestrelix::core {
namespace {

// The step as a coroutine on `loop`, waited for; the host has no interfaces.
void DetectOnLoop(const Executor& e, net::EventLoop& loop, NetworkDetectResult* r,
                  const std::string& ip) {
  auto host = std::make_shared<const upnp::HostInterfaces>();
  testing::BlockOn<void>(loop, [&] { return e.detectUPnP(loop, r, ip, host); });
}

TEST(DetectUPnPTest, HostOfTheEnumeration) {
  NetInterface eth;
  eth.name = "eth0";
  eth.flags = IFF_UP | IFF_MULTICAST;
  // Both texts holding a ':' are dropped before parsing, the IPv4-mapped one included, so two of
  // the four remain.
  eth.addrs = {"10.0.0.2/24", "::ffff:198.51.100.1/96", "fe80::1/64", "192.168.7.2/16"};
  NetInterface ppp;
  ppp.name = "ppp0";
  ppp.flags = IFF_UP | IFF_POINTOPOINT;
  ppp.addrs = {"100.64.0.9/32", "2001:db8::2/128"};
  ppp.peers = {"100.64.0.1/32", "2001:db8::1/128"};
  // The third, default-made interface shows that one without addresses still gets an entry, so
  // indexes match the enumeration.
  const upnp::HostInterfaces host = UPnPHostOf({eth, ppp, NetInterface{}});
  ASSERT_EQ(host.size(), 3u);
  EXPECT_EQ(host[0].name, "eth0");
  EXPECT_EQ(host[0].flags, unsigned{IFF_UP | IFF_MULTICAST});
  std::vector<std::string> v4;
  for (const base::CIDR& c : host[0].ipv4)
    v4.push_back(c.ip.String() + "/" + std::to_string(c.prefix_len));
  EXPECT_EQ(v4, (std::vector<std::string>{"10.0.0.2/24", "192.168.7.2/16"}));
  ASSERT_EQ(host[1].ipv4.size(), 1u);
  ASSERT_EQ(host[1].peers.size(), 1u);
  EXPECT_EQ(host[1].peers[0].String(), "100.64.0.1");
  EXPECT_TRUE(host[2].ipv4.empty());
}

// Failures that end the probe before anything is sent: one error line, no UPnP field,
// and the step's single log line.
TEST(DetectUPnPTest, ProbeFailureBecomesOneErrorLine) {
  struct Case {
    std::string ip;
    std::string line;
  } cases[] = {
      {"not-an-ip", "UPnP探测失败: invalid IP: not-an-ip"},
      // No interface owns this documentation address: the bind fails, nothing is sent.
      {"203.0.113.77",
       "UPnP探测失败: bind to 203.0.113.77 failed: Cannot assign requested address"},
  };
  testing::OwnRuntime own;
  net::EventLoop& loop = own.loop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    std::vector<std::string> lines;
    base::log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
    Executor e(own.rt(), false, true, false, utils::PluginInfo{"kestrelix", "1.0.9"});
    NetworkDetectResult r;
    r.Name = "eth0";
    // An entry already present shows that the step appends to Errors instead of replacing them.
    r.Errors = {"earlier"};
    DetectOnLoop(e, loop, &r, c.ip);
    // The sink refers to this iteration's `lines`, so it is removed before that vector goes out of
    // scope.
    base::log::SetSinkForTest(nullptr);

    EXPECT_EQ(r.Errors, (std::vector<std::string>{"earlier", c.line}));
    EXPECT_FALSE(r.UPnPEnabled);
    EXPECT_EQ(r.UPnPGateway, "");
    EXPECT_EQ(r.UPnPDevice, "");
    EXPECT_EQ(r.UPnPPublicIP, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=INFO msg=开始UPnP探测 接口名称=eth0 IP=" + c.ip + "\n"),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace
}  // namespace kestrelix::core
