#include "upnp/upnp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/fd_budget.h"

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

// Runs a step of the probe on the test's own loop and waits for it.
template <typename T>
T OnLoop(net::EventLoop& loop, std::function<net::Task<T>()> step) {
  return net::BlockOn<T>(loop, std::move(step));
}

// A client whose answers come from tables.
class FakeClient : public Client {
 public:
  std::map<std::string, base::Result<RootDevice>> descriptions;
  std::map<std::string, base::Result<std::vector<ConnectionClient>>> searches;
  std::map<std::string, base::Result<std::string>> addresses;  // by control URL
  std::vector<std::string> calls;

  std::vector<Deadline> deadlines;  // of every call, in order

  net::Task<base::Result<RootDevice>> FetchRootDevice(net::EventLoop&, std::string url, Link via,
                                                      Deadline d) override {
    calls.push_back("fetch " + url + " via " + via.ifname);
    deadlines.push_back(d);
    auto it = descriptions.find(url);
    if (it == descriptions.end()) co_return base::Result<RootDevice>{{}, base::Error::New("404")};
    co_return it->second;
  }
  net::Task<base::Result<std::vector<ConnectionClient>>> FindConnectionClients(
      net::EventLoop&, std::string st, Deadline d) override {
    calls.push_back("search " + st.substr(st.rfind("service:") + 8));
    deadlines.push_back(d);
    auto it = searches.find(st);
    if (it == searches.end()) {
      co_return base::Result<std::vector<ConnectionClient>>{{}, base::Error::New("search failed")};
    }
    co_return it->second;
  }
  net::Task<base::Result<std::string>> GetExternalIPAddress(net::EventLoop&, ConnectionClient c,
                                                            Deadline d) override {
    calls.push_back("soap " + c.controlURL);
    deadlines.push_back(d);
    auto it = addresses.find(c.controlURL);
    if (it == addresses.end()) co_return base::Result<std::string>{{}, base::Error::New("timeout")};
    co_return it->second;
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
  for (auto& c : ctls) out.push_back({std::string(st), c, "", {}});
  return {out, {}};
}

// eth0 with 10.0.0.2/24 and a second address 192.168.7.2/24.
Link Eth0() {
  Link l;
  l.ifname = "eth0";
  l.local = *base::IP::Parse("10.0.0.2");
  l.subnets = {{*base::IP::Parse("10.0.0.2"), 24}, {*base::IP::Parse("192.168.7.2"), 24}};
  l.own = {*base::IP::Parse("10.0.0.2"), *base::IP::Parse("192.168.7.2")};
  return l;
}

TEST(LinkTest, AdmitsOnlyLiteralIPv4HostsOnTheLink) {
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"http://10.0.0.1:5000/desc.xml", true},
      {"http://192.168.7.254/d", true},
      {"https://10.0.0.200/d", true},
      {"http://0x0a.0.0.1/d", true},      // the parser's normal form is 10.0.0.1
      {"http://10.0.0.2:8080/d", false},  // the host itself
      {"http://127.0.0.1:9999/admin/reboot?x=1", false},
      {"http://2130706433/", false},  // 127.0.0.1 in another spelling
      {"http://169.254.169.254/latest/meta-data/", false},
      {"http://10.0.1.1/d", false},  // another subnet
      {"http://198.51.100.7/d", false},
      {"http://router.lan/d", false},  // names never reach the resolver
      {"http://10.0.0.1.example/d", false},
      {"http://[::ffff:10.0.0.1]/d", false},
      {"http://[fe80::1]/d", false},
      {"not a url", false},
  };
  const Link l = Eth0();
  for (const Case& c : cases) EXPECT_EQ(l.Admits(c.url), c.admitted) << c.url;

  Link ppp;  // a point-to-point link admits its peer, outside its /32
  ppp.subnets = {{*base::IP::Parse("100.64.0.9"), 32}};
  ppp.own = {*base::IP::Parse("100.64.0.9")};
  ppp.peers = {*base::IP::Parse("100.64.0.1")};
  EXPECT_TRUE(ppp.Admits("http://100.64.0.1/d"));
  EXPECT_FALSE(ppp.Admits("http://100.64.0.9/d"));
}

TEST(UpnpTest, FirstReadableDescriptionWinsInAnswerOrder) {
  auto fake = std::make_shared<FakeClient>();
  fake->descriptions["http://10.0.0.5:5000/ok.xml"] = {Named("Second"), {}};
  fake->descriptions["http://10.0.0.3/ok.xml"] = {Named("Third"), {}};
  fake->descriptions["http://127.0.0.1:9999/admin/reboot?x=1"] = {Named("Loopback"), {}};
  Upnp u = NewUpnp();
  u.setClient(fake);
  u.reset("10.0.0.2");
  u.setLink(Eth0());
  net::EventLoop loop;
  const auto start = std::chrono::steady_clock::now();
  auto devices = OnLoop<std::vector<DeviceCandidate>>(loop, [&] {
    return u.urlsToDevices(
        loop, {"http://127.0.0.1:9999/admin/reboot?x=1", "http://10.0.0.1/404.xml", "not a url",
               "http://10.0.0.5:5000/ok.xml", "http://10.0.0.3/ok.xml"});
  });
  // The text that is no URL is dropped; fetching stops at the first readable one.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[0].err);  // not on the link: never fetched
  EXPECT_TRUE(devices[1].err);
  EXPECT_FALSE(OnLoop<base::Error>(loop, [&] { return u.process(loop, devices); }));
  EXPECT_TRUE(u.IsConnected());
  EXPECT_EQ(u.Gateway, "10.0.0.5:5000");
  EXPECT_EQ(u.Device, "Second");
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{"fetch http://10.0.0.1/404.xml via eth0",
                                      "fetch http://10.0.0.5:5000/ok.xml via eth0",
                                      "search WANPPPConnection:1", "search WANIPConnection:1"}));
  // Fetches and searches share one deadline, kProbeLimit after the collection.
  ASSERT_EQ(fake->deadlines.size(), 4u);
  for (const Deadline& d : fake->deadlines) {
    EXPECT_EQ(d, fake->deadlines[0]);
    EXPECT_GE(d, start + kProbeLimit);
    EXPECT_LT(d, start + kProbeLimit + std::chrono::seconds(1));
  }
}

// The collection over loopback: answers sent to the bound socket before the read loop
// starts wait in its receive queue.
TEST(UpnpTest, CollectKeepsTheFirstDistinctLocationsOnTheLink) {
  auto conn = net::UdpSocket::Bind(*base::IP::Parse("127.0.0.1"), 0);
  auto peer = net::UdpSocket::Bind(*base::IP::Parse("127.0.0.1"), 0);
  ASSERT_FALSE(conn.err || peer.err);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(conn.value.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  auto answer = [](const std::string& loc) {
    return "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: " + loc + "\r\n\r\n";
  };
  std::vector<std::string> sent;
  for (const char* off : {"http://127.0.0.1:9999/admin/reboot?x=1", "http://10.0.1.1/d",
                          "http://router.lan/d", "file:///etc/passwd"}) {
    sent.push_back(answer(off));
  }
  for (int i = 0; i < 40; ++i) {
    const std::string loc = "http://10.0.0." + std::to_string(10 + i) + ":5000/d.xml";
    sent.push_back(answer(loc));
    sent.push_back(answer(loc));  // a repeat adds nothing
    sent.push_back(answer("http://10.0.0.10:5000/d.xml"));
  }
  for (const std::string& d : sent) {
    ASSERT_FALSE(peer.value.SendTo(d, *base::IP::Parse("127.0.0.1"), port));
  }
  Upnp u = NewUpnp();
  u.reset("10.0.0.2");
  u.setLink(Eth0());
  u.Timeout = std::chrono::milliseconds(300);
  net::EventLoop loop;
  const std::vector<std::string> urls = OnLoop<std::vector<std::string>>(loop, [&] {
    return u.collect(loop, &conn.value, std::chrono::steady_clock::now() + u.Timeout);
  });
  ASSERT_EQ(urls.size(), kMaxLocations);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(urls[i], "http://10.0.0." + std::to_string(10 + i) + ":5000/d.xml");
  }
}

TEST(UpnpTest, FriendlyNameIsCutOnACharacterBoundary) {
  auto fake = std::make_shared<FakeClient>();
  std::string name;
  for (int i = 0; i < 200; ++i) name += "路";  // 3 bytes each
  fake->descriptions["http://10.0.0.1/d.xml"] = {Named(name), {}};
  Upnp u = NewUpnp();
  u.setClient(fake);
  u.reset("10.0.0.2");
  u.setLink(Eth0());
  net::EventLoop loop;
  auto devices = OnLoop<std::vector<DeviceCandidate>>(
      loop, [&] { return u.urlsToDevices(loop, {"http://10.0.0.1/d.xml"}); });
  EXPECT_FALSE(OnLoop<base::Error>(loop, [&] { return u.process(loop, devices); }));
  EXPECT_EQ(u.Device, name.substr(0, 255));  // 85 whole characters
}

TEST(UpnpTest, NoReadableDescriptionChangesNothing) {
  auto fake = std::make_shared<FakeClient>();
  Upnp u = NewUpnp();
  u.setClient(fake);
  u.reset("10.0.0.9");
  net::EventLoop loop;
  auto devices = OnLoop<std::vector<DeviceCandidate>>(loop, [&] {
    return u.urlsToDevices(loop, {"http://10.0.0.1/a", "file:///etc/passwd"});
  });
  EXPECT_FALSE(OnLoop<base::Error>(loop, [&] { return u.process(loop, devices); }));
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
      {"failed, empty, not IPv4, then usable in one search",
       {{std::string(kWANIPConnection1),
         Clients(kWANIPConnection1, {"a", "b", "c", "d", "e", "f", "g"})}},
       {{"b", {"", {}}},
        {"c", {"not-an-address", {}}},
        {"d", {"::ffff:198.51.100.3", {}}},
        {"e", {"2001:db8::1", {}}},
        {"f", {"203.0.113.6" + std::string(70000, ' '), {}}},
        {"g", {"203.0.113.6", {}}}},
       "203.0.113.6"},
      {"nothing usable",
       {{std::string(kWANPPPConnection1), Clients(kWANPPPConnection1, {"ppp"})},
        {std::string(kWANIPConnection1), {{}, base::Error::New("bind failed")}}},
       {{"ppp", {{}, base::Error::New("SOAP fault")}}},
       ""},
  };
  net::EventLoop loop;
  for (Case& c : cases) {
    auto fake = std::make_shared<FakeClient>();
    fake->searches = c.searches;
    fake->addresses = c.addresses;
    Upnp u = NewUpnp();
    u.setClient(fake);
    OnLoop<int>(loop, [&]() -> net::Task<int> {
      return [](Upnp* u, net::EventLoop* loop) -> net::Task<int> {
        co_await u->getPublic(*loop);
        co_return 0;
      }(&u, &loop);
    });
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

// The bound search's socket waits for a descriptor slot inside the collection time instead
// of failing: with every slot of the process taken, the probe fails only when none frees
// in time, and goes on (here to a bind that fails, so nothing is sent) once one does.
TEST(UpnpTest, SocketWaitsForADescriptorSlotWithinTheCollection) {
  struct Case {
    const char* name;
    const char* ip;
    std::chrono::milliseconds freeAfter;  // one slot is given back then; 0: never
    std::string err;
  } cases[] = {
      {"none frees", "203.0.113.77", std::chrono::milliseconds(0),
       "bind to 203.0.113.77 failed: no descriptor free"},
      {"one frees", "203.0.113.78", std::chrono::milliseconds(100),
       "bind to 203.0.113.78 failed: Cannot assign requested address"},
  };
  constexpr auto kTimeout = std::chrono::milliseconds(400);
  net::EventLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::FdBudget& budget = net::ProcessFdBudget();
    std::vector<net::FdSlot> held;  // bounded by the budget's capacity
    for (auto s = budget.TryAcquire({net::FdKind::kSsdp, 0}); s;
         s = budget.TryAcquire({net::FdKind::kSsdp, 0}))
      held.push_back(std::move(s));
    ASSERT_FALSE(held.empty());
    std::thread giveBack;
    if (c.freeAfter.count() > 0) {
      giveBack = std::thread([&held, after = c.freeAfter] {
        std::this_thread::sleep_for(after);
        held.pop_back();
      });
    }
    auto fake = std::make_shared<FakeClient>();
    Upnp u = NewUpnp();
    u.setClient(fake);
    u.Timeout = kTimeout;
    const auto start = std::chrono::steady_clock::now();
    const base::Error err =
        OnLoop<base::Error>(loop, [&] { return u.DetectWithIPOnLoop(loop, c.ip); });
    const auto took = std::chrono::steady_clock::now() - start;
    if (giveBack.joinable()) giveBack.join();
    held.clear();
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(u.Error.text(), c.err);
    EXPECT_TRUE(fake->calls.empty());
    if (c.freeAfter.count() > 0) {
      EXPECT_GE(took, c.freeAfter);
      EXPECT_LT(took, kTimeout);
    } else {
      EXPECT_GE(took, kTimeout);
    }
  }
}

}  // namespace
}  // namespace kestrelix::upnp
