#include "upnp/device_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/xml.h"
#include "upnp/client.h"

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
// services past their caps are not read, reading stops at the element cap, and an overlong
// URL is unusable.
TEST(DeviceDescriptionTest, ReadsAtMostTheCaps) {
  const std::string head = "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  const auto service = [](const std::string& control) {
    return "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<controlURL>" +
           control + "</controlURL></service>";
  };
  std::string flat = head + "<device><serviceList>";
  for (std::size_t i = 0; i < 1000; ++i) flat += "<service/>";
  flat += service("/late") + "</serviceList><deviceList>";
  for (std::size_t i = 0; i < 1000; ++i) flat += "<device><friendlyName>e</friendlyName></device>";
  flat += "</deviceList></device></root>";
  auto r = ParseRootDevice(flat, "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.services.size(), kMaxServices);
  EXPECT_EQ(r.value.device.devices.size(), kMaxDevices - 1);
  EXPECT_EQ(Services(r.value).back(), " ");  // `/late` was not reached; empty URLs stay empty

  // Past the element cap nothing is read, well-formed or not: a body of empty elements
  // costs what its first capped part costs.
  std::string empties = head + "<device><friendlyName>first</friendlyName>";
  for (std::size_t i = 0; i < net::xml::kMaxElements; ++i) empties += "<a/>";
  r = ParseRootDevice(empties + "<serviceList>" + service("/late") + "</serviceList><<<",
                      "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.friendlyName, "first");
  EXPECT_TRUE(r.value.device.services.empty());
  r = ParseRootDevice(head + std::string(net::xml::kMaxElements * 4, 'x') + "<device/></root>",
                      "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();  // text is no element: the device is reached
  std::string before = head;
  for (std::size_t i = 0; i < net::xml::kMaxElements; ++i) before += "<a/>";
  r = ParseRootDevice(before + "<device/></root>", "http://10.0.0.1/");
  EXPECT_EQ(r.err.text(), "device description: no <device> element");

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
  // A DOCTYPE with an external entity or an entity bomb (in text or in an attribute) is
  // refused before anything is expanded; a plain DOCTYPE is fine.
  const std::string tail =
      R"(<root xmlns="urn:schemas-upnp-org:device-1-0"><device a="&b;"><friendlyName>&xxe;&b;</friendlyName></device></root>)";
  for (const std::string& decls : std::vector<std::string>{
           R"(<!ENTITY xxe SYSTEM "file:///etc/hostname">)",
           R"(<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">)", R"(<!ENTITY % p "x">)"}) {
    auto r = ParseRootDevice("<?xml version=\"1.0\"?><!DOCTYPE root [" + decls + "]>" + tail,
                             "http://10.0.0.1/");
    EXPECT_EQ(r.err.text(), "device description: malformed XML: entity declarations are not read")
        << decls;
  }
  auto r = ParseRootDevice(
      "<!DOCTYPE root><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>a&amp;"
      "&#x4E2D;</friendlyName></device></root>",
      "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.friendlyName, "a&\u4E2D");
}

// expat holds a token whole until it ends: a longer one than the cap fails the document,
// fed whole or in pieces; text has no such limit.
TEST(DeviceDescriptionTest, ATokenPastItsCapFailsTheDocument) {
  const std::string head = "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  const std::string big(net::xml::kMaxTokenBytes * 3, 'x');
  for (const std::string& doc :
       {head + "<device a=\"" + big + "\"/></root>", head + "<!--" + big + "--><device/></root>"}) {
    for (std::size_t piece : {std::size_t{1000}, doc.size()}) {
      RootDeviceReader reader("http://10.0.0.1/");
      for (std::size_t i = 0; i < doc.size() && reader.Feed(doc.substr(i, piece)); i += piece) {
      }
      EXPECT_EQ(reader.Finish().err.text(),
                "device description: malformed XML: a token longer than 65536 bytes")
          << piece;
    }
  }
  auto r =
      ParseRootDevice(head + "<device><friendlyName>" + big + "</friendlyName></device></root>",
                      "http://10.0.0.1/");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.friendlyName, big.substr(0, kMaxTextBytes));
}

// expat keeps every element and attribute name it meets until the document ends: a body of
// distinct attribute names under the body cap, each tag under the token cap, would cost
// several times its size; the parser's heap cap fails it instead.
TEST(DeviceDescriptionTest, DistinctNamesPastTheHeapCapFailTheDocument) {
  std::string doc = "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  for (int k = 0; doc.size() < kMaxDescriptionBody - 2 * net::xml::kMaxTokenBytes;) {
    std::string tag = "<e";
    while (tag.size() < net::xml::kMaxTokenBytes - 100) tag += " a" + std::to_string(k++) + "=''";
    doc += tag + "/>";
  }
  doc += "</root>";
  RootDeviceReader reader("http://10.0.0.1/");
  for (std::size_t i = 0; i < doc.size() && reader.Feed(doc.substr(i, 16384)); i += 16384) {
  }
  EXPECT_EQ(reader.Finish().err.text(),
            "device description: malformed XML: reading it needs more than 1048576 bytes");
}

// Texts arrive in pieces of any size: what is kept does not depend on how the body was cut,
// and a text past its cap keeps its first bytes (trimmed URLs: an overlong one shows).
TEST(DeviceDescriptionTest, ReadsTheSameWhateverTheChunks) {
  std::string doc = kIGD;
  doc.replace(doc.find("<device>"), 8,
              "<URLBase>\n  http://10.0.0.7:80/base/ \t</URLBase><device>");
  doc.replace(doc.find("Test &amp; Router"), 17, "Test &amp; Router" + std::string(5000, 'n'));
  const auto whole = ParseRootDevice(doc, "http://10.0.0.1:5000/rootDesc.xml");
  ASSERT_FALSE(whole.err) << whole.err.text();
  EXPECT_EQ(whole.value.urlBase, "http://10.0.0.7:80/base/");
  EXPECT_EQ(whole.value.device.friendlyName.size(), kMaxTextBytes);
  for (std::size_t piece : {1, 2, 7, 64}) {
    RootDeviceReader reader("http://10.0.0.1:5000/rootDesc.xml");
    for (std::size_t i = 0; i < doc.size(); i += piece) reader.Feed(doc.substr(i, piece));
    auto r = reader.Finish();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.urlBase, whole.value.urlBase) << piece;
    EXPECT_EQ(r.value.device.friendlyName, whole.value.device.friendlyName) << piece;
    EXPECT_EQ(Services(r.value), Services(whole.value)) << piece;
  }
}

}  // namespace
}  // namespace kestrelix::upnp
