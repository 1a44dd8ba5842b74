#include "upnp/device_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelix::upnp {
namespace {

// An IGD v1 tree: InternetGatewayDevice > WANDevice > WANConnectionDevice with both
// connection services, the way gateways nest them.
const char kIGD[] = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <friendlyName>Test &amp; Router</friendlyName>
    <UDN>uuid:root</UDN>
    <serviceList><service>
      <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
      <controlURL>/ctl/L3F</controlURL>
    </service></serviceList>
    <deviceList><device>
      <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
      <friendlyName>WAN</friendlyName>
      <deviceList><device>
        <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
        <serviceList>
          <service>
            <serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
            <controlURL>ctl/PPP</controlURL>
          </service>
          <service>
            <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
            <controlURL>http://10.9.9.9:1234/ctl/IP</controlURL>
          </service>
        </serviceList>
      </device></deviceList>
    </device></deviceList>
  </device>
</root>)";

std::vector<std::string> Services(const RootDevice& r) {
  std::vector<std::string> out;
  VisitServices(r.device, [&](const DescService& s) {
    const std::size_t at = s.serviceType.rfind("service:");
    out.push_back((at == std::string::npos ? s.serviceType : s.serviceType.substr(at + 8)) + " " +
                  ResolveControlURL(r, s));
  });
  return out;
}

TEST(DeviceDescriptionTest, WalksEmbeddedDevicesAndResolvesAgainstLocation) {
  auto r = ParseRootDevice(kIGD, "http://10.0.0.1:5000/dir/rootDesc.xml");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.friendlyName, "Test & Router");
  EXPECT_EQ(r.value.device.devices.at(0).friendlyName, "WAN");
  EXPECT_EQ(Services(r.value), (std::vector<std::string>{
                                   "Layer3Forwarding:1 http://10.0.0.1:5000/ctl/L3F",
                                   "WANPPPConnection:1 http://10.0.0.1:5000/dir/ctl/PPP",
                                   "WANIPConnection:1 http://10.9.9.9:1234/ctl/IP",
                               }));
}

TEST(DeviceDescriptionTest, URLBaseWinsOverLocation) {
  std::string doc = kIGD;
  doc.replace(doc.find("<device>"), 8, "<URLBase> http://10.0.0.7:80/base/ </URLBase><device>");
  auto r = ParseRootDevice(doc, "http://10.0.0.1:5000/rootDesc.xml");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.urlBase, "http://10.0.0.7:80/base/");
  EXPECT_EQ(Services(r.value).at(1), "WANPPPConnection:1 http://10.0.0.7:80/base/ctl/PPP");
}

// What one description can make the host hold is bounded however it is built: devices and
// services past their caps are not read, and an overlong URL is unusable.
TEST(DeviceDescriptionTest, ReadsAtMostTheCaps) {
  const std::string head = "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  const auto service = [](const std::string& control) {
    return "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<controlURL>" +
           control + "</controlURL></service>";
  };
  std::string flat = head + "<device><serviceList>";
  for (std::size_t i = 0; i < 100000; ++i) flat += "<service/>";
  flat += service("/late") + "</serviceList><deviceList>";
  for (std::size_t i = 0; i < 1000; ++i) flat += "<device><friendlyName>e</friendlyName></device>";
  flat += "</deviceList></device></root>";
  auto r = ParseRootDevice(flat, "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.services.size(), kMaxServices);
  EXPECT_EQ(r.value.device.devices.size(), kMaxDevices - 1);
  EXPECT_EQ(Services(r.value).back(), " ");  // `/late` was not reached; empty URLs stay empty

  // Services count over the whole tree, not per device.
  std::string spread = head + "<device><deviceList>";
  for (std::size_t i = 0; i < kMaxDevices; ++i) {
    spread += "<device><serviceList>" + service("/a") + service("/b") + service("/c") +
              "</serviceList></device>";
  }
  spread += "</deviceList></device></root>";
  r = ParseRootDevice(spread, "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(Services(r.value).size(), kMaxServices);

  const std::string longPath = "/" + std::string(kMaxURLBytes, 'p');
  const std::string longBase = "http://10.0.0.7/" + std::string(kMaxURLBytes, 'b') + "/";
  r = ParseRootDevice(head + "<device><serviceList>" + service(longPath) + service("/ok") +
                          "</serviceList></device></root>",
                      "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(Services(r.value), (std::vector<std::string>{"WANIPConnection:1 ",
                                                         "WANIPConnection:1 http://10.0.0.1/ok"}));
  struct Case {
    const char* name;
    std::string doc, location;
  } bad[] = {
      {"URLBase", head + "<URLBase>" + longBase + "</URLBase><device/></root>", "http://10.0.0.1/"},
      // Spaces are escaped when resolved: a text under the cap that grows past it.
      {"URLBase escaped",
       head + "<URLBase>http://10.0.0.7/" + std::string(kMaxURLBytes / 2, ' ') +
           "x</URLBase><device/></root>",
       "http://10.0.0.1/"},
      {"LOCATION", head + "<device/></root>", longBase},
  };
  for (const Case& c : bad) {
    r = ParseRootDevice(c.doc, c.location);
    EXPECT_NE(r.err.text().find("longer than 2048 bytes"), std::string::npos) << c.name;
  }
}

TEST(DeviceDescriptionTest, PrefixedNamespaceAndMissingNameAreFine) {
  auto r = ParseRootDevice(
      R"(<d:root xmlns:d="urn:schemas-upnp-org:device-1-0"><d:device><d:deviceType>x</d:deviceType></d:device></d:root>)",
      "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.deviceType, "x");
  EXPECT_EQ(r.value.device.friendlyName, "");
}

TEST(DeviceDescriptionTest, RejectsWhatIsNotADeviceDescription) {
  const std::string deep = [] {
    std::string s = "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
    for (int i = 0; i <= kMaxDeviceDepth; ++i) s += "<device><deviceList>";
    for (int i = 0; i <= kMaxDeviceDepth; ++i) s += "</deviceList></device>";
    return s + "</root>";
  }();
  for (const std::string& bad : std::vector<std::string>{
           "", "<root", "not xml at all",
           "<root><device><friendlyName>x</friendlyName></device></root>",  // no namespace
           "<root xmlns=\"urn:other\"><device/></root>",
           "<x:root xmlns:y=\"urn:schemas-upnp-org:device-1-0\"><device/></x:root>",
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"></root>",  // no device
           deep}) {
    EXPECT_TRUE(ParseRootDevice(bad, "http://10.0.0.1/").err) << bad.substr(0, 80);
  }
}

TEST(DeviceDescriptionTest, NoEntityExpansionOrExternalReads) {
  // A DOCTYPE with an external entity and an entity bomb: neither is expanded.
  const char doc[] = R"(<?xml version="1.0"?>
<!DOCTYPE root [<!ENTITY xxe SYSTEM "file:///etc/hostname"><!ENTITY a "aaaaaaaaaa">
<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device><friendlyName>&xxe;&b;</friendlyName></device></root>)";
  auto r = ParseRootDevice(doc, "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.friendlyName, "&xxe;&b;");
}

}  // namespace
}  // namespace kestrelix::upnp
