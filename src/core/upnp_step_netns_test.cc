// The UPnP step with its real 30-second collection, on four interfaces at once: one link
// with a gateway, one without, one flooded with answers whose URLs never answer, and
// one with a gateway that sends over-long and unusable texts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/executor.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "support/block_on.h"
#include "support/own_runtime.h"
#include "support/upnp_gateway.h"

namespace kestrelix::core {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::RequiredNetnsScope;
using testing::TestNetwork;
using Clock = std::chrono::steady_clock;

const std::string kWCD = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
const std::string kPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string kIP = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string Answer(const std::string& st, const std::string& loc) {
  return "HTTP/1.1 200 OK\r\nST: " + st + "\r\nUSN: uuid:gw::" + st + "\r\nLOCATION: " + loc +
         "\r\n\r\n";
}

std::string Soap(const std::string& st, const std::string& address) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:GetExternalIPAddressResponse xmlns:u=\"" +
         st + "\"><NewExternalIPAddress>" + address +
         "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

// A gateway named `name` whose WANPPPConnection:1 answers `ppp` and whose
// WANIPConnection:1 answers `ip`.
json GatewayConfig(const std::string& gwIP, const std::string& name, const std::string& ppp,
                   const std::string& ip) {
  const std::string loc = "http://" + gwIP + ":5000/rootDesc.xml";
  const std::string desc =
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>" + name +
      "</friendlyName><deviceList><device><serviceList><service><serviceType>" + kPPP +
      "</serviceType><controlURL>/ctl/PPPConn</controlURL></service><service><serviceType>" + kIP +
      "</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList></device>"
      "</deviceList></device></root>";
  return {{"http_port", 5000},
          {"ssdp",
           {{{"st", kWCD}, {"replies", {Answer(kWCD, loc)}}},
            {{"st", kPPP}, {"replies", {Answer(kPPP, loc)}}},
            {{"st", kIP}, {"replies", {Answer(kIP, loc)}}}}},
          {"http",
           {{"/rootDesc.xml", {{"status", 200}, {"body", desc}}},
            {"/ctl/PPPConn", {{"status", 200}, {"body", Soap(kPPP, ppp)}}},
            {"/ctl/IPConn", {{"status", 200}, {"body", Soap(kIP, ip)}}}}}};
}

// Thousands of answers, repeated and distinct, whose description URLs never answer.
json FloodConfig(const std::string& gwIP) {
  const std::string base = "http://" + gwIP + ":5000/hang/";
  return {{"http_port", 5000},
          {"ssdp",
           {{{"st", kWCD},
             {"replies", {Answer(kWCD, base + "same.xml")}},
             {"repeat", 3000},
             {"flood", {{"count", 5000}, {"template", Answer(kWCD, base + "{i}.xml")}}}}}},
          {"http", {{"/hang/*", {{"hang", true}}}}}};
}

TEST(DetectUPnPNetnsTest, InterfacesAtOnceWithGoodHostileAndNoGateway) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and iproute2";
  TestNetwork withGw(2);
  TestNetwork without(3);
  TestNetwork flooded(5);
  TestNetwork odd(6);
  FakeGateway gw(withGw, GatewayConfig(withGw.gwIP, "家用路由器", "0.0.0.0", "198.51.100.44"));
  FakeGateway flood(flooded, FloodConfig(flooded.gwIP));
  std::string longName;
  for (int i = 0; i < 400; ++i) longName += "界";  // 1200 bytes
  FakeGateway oddGw(odd,
                    GatewayConfig(odd.gwIP, longName, std::string(1000, '7'), "198.51.100.45"));
  testing::OwnRuntime own;
  const Executor e(own.rt(), false, true, false, utils::PluginInfo{"kestrelix", "1.0.9"});

  struct Run {
    NetworkDetectResult result;
    Clock::duration took{};
  } found, none, floodRun, oddRun;
  auto probe = [&e](const TestNetwork& net, Run* run) {
    RequiredNetnsScope in(net.clientNs);
    run->result.Name = net.clientIf;
    auto host = std::make_shared<const upnp::HostInterfaces>(testing::HostOf(net.clientNs));
    net::EventLoop loop;  // its thread starts here, in the client's namespace
    const auto start = Clock::now();
    testing::BlockOn<void>(loop,
                           [&] { return e.detectUPnP(loop, &run->result, net.clientIP, host); });
    run->took = Clock::now() - start;
  };
  std::thread a(probe, std::cref(withGw), &found);
  std::thread b(probe, std::cref(without), &none);
  std::thread c(probe, std::cref(flooded), &floodRun);
  std::thread d(probe, std::cref(odd), &oddRun);
  a.join();
  b.join();
  c.join();
  d.join();

  EXPECT_TRUE(found.result.UPnPEnabled);
  EXPECT_EQ(found.result.UPnPGateway, withGw.gwIP + ":5000");
  EXPECT_EQ(found.result.UPnPDevice, "家用路由器");
  EXPECT_EQ(found.result.UPnPPublicIP, "198.51.100.44");
  EXPECT_TRUE(found.result.Errors.empty());
  EXPECT_GE(found.took, std::chrono::seconds(30));

  EXPECT_FALSE(none.result.UPnPEnabled);
  EXPECT_EQ(none.result.UPnPGateway, "");
  EXPECT_TRUE(none.result.Errors.empty());
  EXPECT_GE(none.took, std::chrono::seconds(30));
  EXPECT_LT(none.took, std::chrono::seconds(31));

  // The flood: no gateway, no error, and the step ends within 30 s + 15 s.
  EXPECT_FALSE(floodRun.result.UPnPEnabled);
  EXPECT_TRUE(floodRun.result.Errors.empty());
  EXPECT_LT(floodRun.took, std::chrono::milliseconds(30500 + 15000 + 2000));
  std::size_t fetched = 0;
  for (const json& e : flood.Log()) fetched += e["kind"] == "http";
  EXPECT_LE(fetched, 16u);

  // The name is cut at 256 bytes on a character boundary; an answer that is no IPv4
  // address is passed over for the next client's.
  EXPECT_TRUE(oddRun.result.UPnPEnabled);
  EXPECT_EQ(oddRun.result.UPnPDevice, longName.substr(0, 255));
  EXPECT_EQ(oddRun.result.UPnPPublicIP, "198.51.100.45");
}

}  // namespace
}  // namespace kestrelix::core
