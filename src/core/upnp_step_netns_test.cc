// The UPnP step with its real 30-second collection, on two interfaces at once: one link
// with a gateway, one without.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/executor.h"
#include "upnp/testing_netns.h"

namespace kestrelix::core {
namespace {

using nlohmann::json;
using upnp::testing::FakeGateway;
using upnp::testing::InNetns;
using upnp::testing::TestNetwork;
using Clock = std::chrono::steady_clock;

json GatewayConfig(const std::string& gwIP) {
  const std::string loc = "http://" + gwIP + ":5000/rootDesc.xml";
  auto answer = [&](const std::string& st) {
    return "HTTP/1.1 200 OK\r\nST: " + st + "\r\nUSN: uuid:gw::" + st + "\r\nLOCATION: " + loc +
           "\r\n\r\n";
  };
  const std::string desc =
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>家用路由器"
      "</friendlyName><deviceList><device><serviceList><service><serviceType>"
      "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn"
      "</controlURL></service></serviceList></device></deviceList></device></root>";
  const std::string soap =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
      "<NewExternalIPAddress>198.51.100.44</NewExternalIPAddress>"
      "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string wcd = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
  return {{"http_port", 5000},
          {"ssdp",
           {{{"st", wcd}, {"replies", {answer(wcd)}}}, {{"st", ip}, {"replies", {answer(ip)}}}}},
          {"http",
           {{"/rootDesc.xml", {{"status", 200}, {"body", desc}}},
            {"/ctl/IPConn", {{"status", 200}, {"body", soap}}}}}};
}

TEST(DetectUPnPNetnsTest, TwoInterfacesAtOnceWithAndWithoutGateway) {
  if (!upnp::testing::CanUseNetns()) GTEST_SKIP() << "needs root and iproute2";
  TestNetwork withGw(2);
  TestNetwork without(3);
  FakeGateway gw(withGw, GatewayConfig(withGw.gwIP));
  const Executor e(false, true, false, PluginInfo{"kestrelix", "1.0.9"});

  struct Run {
    NetworkDetectResult result;
    Clock::duration took{};
  } found, none;
  auto probe = [&e](const TestNetwork& net, Run* run) {
    InNetns in(net.clientNs);
    run->result.Name = net.clientIf;
    const auto start = Clock::now();
    e.detectUPnP(run->result, net.clientIP);
    run->took = Clock::now() - start;
  };
  std::thread a(probe, std::cref(withGw), &found);
  std::thread b(probe, std::cref(without), &none);
  a.join();
  b.join();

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
}

}  // namespace
}  // namespace kestrelix::core
