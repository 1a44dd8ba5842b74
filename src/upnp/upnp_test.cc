#include "upnp/upnp.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestrelix::upnp {
namespace {

TEST(UpnpTest, SearchRequestIsTheFixed135Bytes) { EXPECT_EQ(kSearchRequest.size(), 135u); }

TEST(ParseLocationTest, Cases) {
  struct Case {
    const char* name;
    std::string resp;
    std::string want;
  } cases[] = {
      {"mixed case header", "HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1:1900/d.xml\r\n\r\n",
       "http://192.168.1.1:1900/d.xml"},
      {"lower case", "HTTP/1.1 200 OK\r\nlocation:http://10.0.0.1/x\r\n", "http://10.0.0.1/x"},
      {"surrounding white space", "LOCATION: \t http://10.0.0.1/x \t\r\n", "http://10.0.0.1/x"},
      {"last line without CRLF", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/x",
       "http://10.0.0.1/x"},
      {"value keeps its colons", "LOCATION: http://[fe80::1]:80/\r\n", "http://[fe80::1]:80/"},
      {"first match wins even when empty",
       "HTTP/1.1 200 OK\r\nLOCATION:\r\nLOCATION: http://10.0.0.1/x\r\n", ""},
      {"first of two", "LOCATION: http://a/\r\nLOCATION: http://b/\r\n", "http://a/"},
      {"space before the colon", "HTTP/1.1 200 OK\r\nLOCATION : http://10.0.0.1/x\r\n", ""},
      {"bare LF does not split", "HTTP/1.1 200 OK\nLOCATION: http://10.0.0.1/x\n", ""},
      {"bare LF kept inside the value", "LOCATION: http://a/\nX: y\r\n", "http://a/\nX: y"},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", ""},
      {"header name must start the line", "X-LOCATION: http://a/\r\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Upnp::parseLocation(c.resp), c.want) << c.name;
}

TEST(ParseLocationTest, LinePastTheReceiveBufferIsCutAway) {
  // collect hands parseLocation at most the first 1024 bytes of a datagram.
  std::string resp =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1010, 'p') + "\r\nLOCATION: http://10.0.0.1/x\r\n";
  EXPECT_EQ(Upnp::parseLocation(std::string_view(resp).substr(0, kCollectBuffer)), "");
}

// A client whose answers come from tables.
class FakeClient : public Client {
 public:
  std::map<std::string, base::Result<RootDevice>> descriptions;
  std::map<std::string, base::Result<std::vector<ConnectionClient>>> searches;
  std::map<std::string, base::Result<std::string>> addresses;  // by control URL
  std::vector<std::string> calls;

  base::Result<RootDevice> FetchRootDevice(const std::string& url) override {
    calls.push_back("fetch " + url);
    auto it = descriptions.find(url);
    if (it == descriptions.end()) return {{}, base::Error::New("404")};
    return it->second;
  }
  base::Result<std::vector<ConnectionClient>> FindConnectionClients(
      const std::string& st) override {
    calls.push_back("search " + st.substr(st.rfind("service:") + 8));
    auto it = searches.find(st);
    if (it == searches.end()) return {{}, base::Error::New("search failed")};
    return it->second;
  }
  base::Result<std::string> GetExternalIPAddress(const ConnectionClient& c) override {
    calls.push_back("soap " + c.controlURL);
    auto it = addresses.find(c.controlURL);
    if (it == addresses.end()) return {{}, base::Error::New("timeout")};
    return it->second;
  }
};

RootDevice Named(const std::string& name) {
  RootDevice r;
  r.device.friendlyName = name;
  return r;
}

base::Result<std::vector<ConnectionClient>> Clients(std::string_view st,
                                                    std::vector<std::string> ctls) {
  std::vector<ConnectionClient> out;
  for (auto& c : ctls) out.push_back({std::string(st), c, ""});
  return {out, {}};
}

TEST(UpnpTest, FirstReadableDescriptionWinsInAnswerOrder) {
  auto fake = std::make_shared<FakeClient>();
  fake->descriptions["http://10.0.0.2:5000/ok.xml"] = {Named("Second"), {}};
  fake->descriptions["http://10.0.0.3/ok.xml"] = {Named("Third"), {}};
  Upnp u = NewUpnp();
  u.setClient(fake);
  u.reset("10.0.0.9");
  auto devices =
      u.urlsToDevices({"http://10.0.0.1/404.xml", "not a url", "http://10.0.0.2:5000/ok.xml",
                       "http://10.0.0.3/ok.xml", "http://10.0.0.2:5000/ok.xml"});
  ASSERT_EQ(devices.size(), 4u);  // the text that is no URL is dropped, duplicates kept
  EXPECT_TRUE(devices[0].err);
  EXPECT_FALSE(u.process(devices));
  EXPECT_TRUE(u.IsConnected());
  EXPECT_EQ(u.Gateway, "10.0.0.2:5000");
  EXPECT_EQ(u.Device, "Second");
  EXPECT_EQ(fake->calls, (std::vector<std::string>{
                             "fetch http://10.0.0.1/404.xml", "fetch http://10.0.0.2:5000/ok.xml",
                             "fetch http://10.0.0.3/ok.xml", "fetch http://10.0.0.2:5000/ok.xml",
                             "search WANPPPConnection:1", "search WANIPConnection:1"}));
}

TEST(UpnpTest, NoReadableDescriptionChangesNothing) {
  auto fake = std::make_shared<FakeClient>();
  Upnp u = NewUpnp();
  u.setClient(fake);
  u.reset("10.0.0.9");
  EXPECT_FALSE(u.process(u.urlsToDevices({"http://10.0.0.1/a", "file:///etc/passwd"})));
  EXPECT_FALSE(u.Enabled);
  EXPECT_FALSE(u.IsConnected());
  EXPECT_EQ(u.Gateway, "");
}

TEST(UpnpTest, GetPublicSkipsFailedEmptyAndZeroAnswers) {
  struct Case {
    const char* name;
    std::map<std::string, base::Result<std::vector<ConnectionClient>>> searches;
    std::map<std::string, base::Result<std::string>> addresses;
    std::string want;
  } cases[] = {
      {"PPP 0.0.0.0 then IP real",
       {{std::string(kWANPPPConnection1), Clients(kWANPPPConnection1, {"ppp"})},
        {std::string(kWANIPConnection1), Clients(kWANIPConnection1, {"ip"})}},
       {{"ppp", {"0.0.0.0", {}}}, {"ip", {"203.0.113.5", {}}}},
       "203.0.113.5"},
      {"PPP wins when usable",
       {{std::string(kWANPPPConnection1), Clients(kWANPPPConnection1, {"ppp"})},
        {std::string(kWANIPConnection1), Clients(kWANIPConnection1, {"ip"})}},
       {{"ppp", {"198.51.100.1", {}}}, {"ip", {"203.0.113.5", {}}}},
       "198.51.100.1"},
      {"failed, empty, then usable in one search",
       {{std::string(kWANIPConnection1), Clients(kWANIPConnection1, {"a", "b", "c", "d"})}},
       {{"b", {"", {}}}, {"c", {"not-an-address", {}}}, {"d", {"203.0.113.6", {}}}},
       "not-an-address"},
      {"nothing usable",
       {{std::string(kWANPPPConnection1), Clients(kWANPPPConnection1, {"ppp"})},
        {std::string(kWANIPConnection1), {{}, base::Error::New("bind failed")}}},
       {{"ppp", {{}, base::Error::New("SOAP fault")}}},
       ""},
  };
  for (Case& c : cases) {
    auto fake = std::make_shared<FakeClient>();
    fake->searches = c.searches;
    fake->addresses = c.addresses;
    Upnp u = NewUpnp();
    u.setClient(fake);
    u.getPublic();
    EXPECT_EQ(u.Public, c.want) << c.name;
  }
}

TEST(UpnpTest, DetectWithIPErrorsBeforeAnySearch) {
  struct Case {
    std::string ip;
    std::string err;
  } cases[] = {
      {"abc", "invalid IP: abc"},
      {"", "invalid IP: "},
      {"fe80::1%eth0", "invalid IP: fe80::1%eth0"},
      {"10.0.0.256", "invalid IP: 10.0.0.256"},
      // Documentation address owned by no interface: the bind fails, nothing is sent.
      {"203.0.113.77", "bind to 203.0.113.77 failed: Cannot assign requested address"},
      {"2001:db8::77", "bind to 2001:db8::77 failed: non-IPv4 address"},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeClient>();
    Upnp u = NewUpnp();
    u.setClient(fake);
    u.Enabled = true;
    u.Gateway = "stale";
    base::Error err = u.DetectWithIP(c.ip);
    ASSERT_TRUE(err) << c.ip;
    EXPECT_EQ(err.text(), c.err);
    EXPECT_TRUE(u.Error.Is(err));
    EXPECT_EQ(u.Local, c.ip);
    EXPECT_FALSE(u.Enabled);
    EXPECT_EQ(u.Gateway, "");
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(u.Timeout, kCollectionTime);
  }
}

}  // namespace
}  // namespace kestrelix::upnp
