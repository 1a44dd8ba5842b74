// The probe against a fake gateway on a real link: bound multicast search, description
// fetches, host-wide service search and SOAP, inside namespaces this test creates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/upnp_gateway.h"
#include "upnp/host_search.h"
#include "upnp/link.h"
#include "upnp/soap.h"
#include "upnp/ssdp.h"
#include "upnp/upnp.h"

namespace kestrelix::upnp {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::RequiredNetnsScope;
using testing::TestNetwork;
using Clock = std::chrono::steady_clock;

constexpr int kHttpPort = 5000;
constexpr char kDeviceST[] = "urn:schemas-upnp-org:device:WANConnectionDevice:1";

std::string Answer(const std::string& st, const std::string& location, const std::string& usn,
                   int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
         "\r\nUSN: " + usn +
         "\r\nEXT:\r\nSERVER: Test/1.0 UPnP/1.1 fake/1\r\nLocation: " + location + "\r\n\r\n";
}

// IGD v1 with the connection services on the WANConnectionDevice two levels down.
std::string Description(const std::string& name) {
  return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>)" +
         name + R"(</friendlyName><UDN>uuid:gw</UDN>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList>
<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANPPPConn1</serviceId><controlURL>/ctl/PPP</controlURL></service>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IP</controlURL></service>
</serviceList></device></deviceList></device></deviceList></device></root>)";
}

json SoapAnswer(const std::string& ip) {
  return {
      {"status", 200},
      {"body",
       "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
       "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
       "<NewExternalIPAddress>" +
           ip + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>"}};
}

using Clients = base::Result<std::vector<ConnectionClient>>;

// Runs the task `make` gives on `loop` and waits for its value.
template <typename T>
T Block(net::EventLoop& loop, std::function<net::Task<T>()> make) {
  return testing::BlockOn<T>(loop, std::move(make));
}

// The real client's host-wide search for `st` on `loop` over the interfaces of `ns`,
// waited for.
Clients FindClients(net::EventLoop& loop, const std::string& ns, const std::string& st) {
  const auto client =
      NewClient(net::Runtime::Process());  // outlives the task: Block waits for its end
  auto host = std::make_shared<const HostInterfaces>(testing::HostOf(ns));
  return Block<Clients>(loop, [&loop, &client, host, st] {
    return client->FindConnectionClients(loop, host, st, Clock::now() + std::chrono::seconds(15));
  });
}

// One probe from `ip` inside namespace `ns` with the collection time `timeout`; its
// loop's thread starts there.
ProbeResult ProbeIn(const std::string& ns, const std::string& ip, std::chrono::milliseconds timeout,
                    Clock::duration* took = nullptr) {
  RequiredNetnsScope in(ns);
  Upnp u(net::Runtime::Process(), std::make_shared<const HostInterfaces>(testing::HostOf(ns)),
         {timeout, {}, {}});
  net::EventLoop loop;
  const auto start = Clock::now();
  ProbeResult r = Block<ProbeResult>(loop, [&] { return u.DetectWithIP(loop, ip); });
  if (took) *took = Clock::now() - start;
  return r;
}

class UpnpNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::CanUseNetns()) net_ = std::make_unique<TestNetwork>(1);
  }
  static void TearDownTestSuite() { net_.reset(); }
  void SetUp() override {
    if (!net_) GTEST_SKIP() << "needs root and iproute2";
  }

  std::string Loc(const std::string& path) const {
    return "http://" + net_->gwIP + ":" + std::to_string(kHttpPort) + path;
  }

  // More /24 addresses on the client's link, each known to the gateway's side without
  // ARP (see TestNetwork), removed again when the holder goes.
  struct ExtraAddresses {
    std::size_t count = 0;              // addresses added
    std::vector<std::string> removals;  // what removes each address and its pin again
    ~ExtraAddresses() {
      for (const std::string& c : removals) testing::ShStatus(c);
    }
  };
  static void AddAddresses(std::initializer_list<const char*> ips, ExtraAddresses& held) {
    const std::string addr = "ip -n " + net_->clientNs + " addr ";
    const std::string dev = "/24 dev " + net_->clientIf;
    for (const char* ip : ips) {
      testing::Sh(addr + "add " + ip + dev);
      held.removals.push_back(addr + "del " + ip + dev);
      net_->PinClientAddress(ip);
      held.removals.push_back(net_->UnpinClientAddress(ip));
      ++held.count;
    }
  }
  // A gateway whose services answer the host-wide searches for `desc`.
  json Gateway(std::vector<std::string> boundReplies, json http, bool httpAny = false) const {
    json ssdp = json::array();
    ssdp.push_back({{"st", kDeviceST}, {"replies", boundReplies}});
    for (const char* st : {kWANPPPConnection1.data(), kWANIPConnection1.data()}) {
      ssdp.push_back(
          {{"st", st}, {"replies", {Answer(st, Loc("/desc.xml"), "uuid:gw::" + std::string(st))}}});
    }
    return {{"http_port", kHttpPort}, {"ssdp", ssdp}, {"http", http}, {"http_any", httpAny}};
  }
  // Runs one probe from the client namespace with a short collection time.
  static ProbeResult Probe(std::chrono::milliseconds timeout, Clock::duration* took = nullptr) {
    return ProbeIn(net_->clientNs, net_->clientIP, timeout, took);
  }
  static std::vector<json> Requests(const FakeGateway& gw, const std::string& kind,
                                    const std::string& key, const std::string& value) {
    std::vector<json> out;
    for (const json& e : gw.Log()) {
      if (e["kind"] == kind && e[key] == value) out.push_back(e);
    }
    return out;
  }

  static std::unique_ptr<TestNetwork> net_;
};
std::unique_ptr<TestNetwork> UpnpNetnsTest::net_;

TEST_F(UpnpNetnsTest, GatewayFoundWithNameAndExternalAddress) {
  // Three quick answers from one gateway; WANPPPConnection reports 0.0.0.0, so the
  // address comes from WANIPConnection.
  const std::string a = Answer(kDeviceST, Loc("/desc.xml"), "uuid:gw::wcd");
  FakeGateway gw(
      *net_,
      Gateway({a, a, a}, {{"/desc.xml", {{"status", 200}, {"body", Description("Fake IGD")}}},
                          {"/ctl/PPP", SoapAnswer("0.0.0.0")},
                          {"/ctl/IP", SoapAnswer("203.0.113.9")}}));
  Clock::duration took{};
  const ProbeResult u = Probe(std::chrono::milliseconds(1500), &took);
  ASSERT_FALSE(u.Error);
  EXPECT_TRUE(u.IsConnected());
  EXPECT_EQ(u.Gateway, net_->gwIP + ":5000");
  EXPECT_EQ(u.Device, "Fake IGD");
  EXPECT_EQ(u.Public, "203.0.113.9");
  EXPECT_EQ(u.Local, net_->clientIP);
  // The collection ran its whole time although the answers came at once.
  EXPECT_GE(took, std::chrono::milliseconds(1500));

  // One bound M-SEARCH, byte for byte, from the probed address.
  const auto bound = Requests(gw, "ssdp", "st", kDeviceST);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["data"], BuildSearchRequest(kBoundSearchTarget, kBoundSearchMX));
  EXPECT_EQ(bound[0]["from"], net_->clientIP);
  // Each host-wide search sends three times with MX 1.
  const auto ppp = Requests(gw, "ssdp", "st", std::string(kWANPPPConnection1));
  ASSERT_EQ(ppp.size(), 3u);
  EXPECT_NE(ppp[0]["data"].get<std::string>().find("\r\nMX: 1\r\n"), std::string::npos);
  EXPECT_EQ(Requests(gw, "ssdp", "st", std::string(kWANIPConnection1)).size(), 3u);
  // Three answers with one LOCATION are one fetch, then one per host-wide search, all
  // from the probed interface's address.
  const auto fetches = Requests(gw, "http", "path", "/desc.xml");
  EXPECT_EQ(fetches.size(), 3u);
  for (const json& f : fetches) EXPECT_EQ(f["from"], net_->clientIP);
  const auto soap = Requests(gw, "http", "path", "/ctl/IP");
  ASSERT_EQ(soap.size(), 1u);
  EXPECT_EQ(soap[0]["headers"]["soapaction"],
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
}

// The test network carries unicast without resolving a neighbour. The kernel's neighbour
// table is one for the whole host (gc_thresh3 counts the entries of every namespace): while
// a run with hundreds of links elsewhere on the host fills it, every new entry is refused
// ("neighbor table overflow"), and the gateway's SSDP answers and the HTTP requests of a
// network that must resolve its neighbours are dropped. Here no ARP gets through at all.
TEST_F(UpnpNetnsTest, TheNetworkNeedsNoNeighbourResolution) {
  TestNetwork net(7);
  for (const std::string& ns : {net.clientNs, net.gwNs}) {
    testing::Sh("ip netns exec " + ns +
                " nft 'add table arp kxnoarp; "
                "add chain arp kxnoarp in { type filter hook input priority 0; policy drop; }; "
                "add chain arp kxnoarp out { type filter hook output priority 0; policy drop; }'");
  }
  const std::string loc = "http://" + net.gwIP + ":" + std::to_string(kHttpPort) + "/desc.xml";
  json ssdp = json::array();
  ssdp.push_back({{"st", kDeviceST}, {"replies", {Answer(kDeviceST, loc, "uuid:gw::wcd")}}});
  ssdp.push_back({{"st", kWANIPConnection1},
                  {"replies", {Answer(std::string(kWANIPConnection1), loc, "uuid:gw::ip")}}});
  FakeGateway gw(net, {{"http_port", kHttpPort},
                       {"ssdp", ssdp},
                       {"http",
                        {{"/desc.xml", {{"status", 200}, {"body", Description("Pinned")}}},
                         {"/ctl/PPP", SoapAnswer("0.0.0.0")},
                         {"/ctl/IP", SoapAnswer("203.0.113.7")}}}});
  const ProbeResult u = ProbeIn(net.clientNs, net.clientIP, std::chrono::milliseconds(1000));
  ASSERT_FALSE(u.Error);
  EXPECT_EQ(u.Device, "Pinned");
  EXPECT_EQ(u.Public, "203.0.113.7");
}

TEST_F(UpnpNetnsTest, AnswersThatDoNotCountAreSkipped) {
  // In arrival order: LOCATIONs on the client's loopback, on another subnet behind the
  // gateway and on a host name, a file:// LOCATION, a LOCATION cut off by the 1024-byte
  // buffer, an empty LOCATION before a real one, a 404 description, and finally a good
  // gateway.
  std::unique_ptr<testing::LoopbackHttpServer> loopback;
  {
    RequiredNetnsScope in(net_->clientNs);
    loopback = std::make_unique<testing::LoopbackHttpServer>(
        [](const std::string&) { return testing::HttpReply(200, Description("Loopback")); });
  }
  const std::string other = "http://" + net_->otherIP + ":5000/trap.xml";
  const std::string cut = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1100, 'p') +
                          "\r\nLOCATION: " + Loc("/trap.xml") + "\r\n\r\n";
  FakeGateway gw(
      *net_, Gateway({Answer(kDeviceST, loopback->URL("/admin/reboot?x=1"), "u-lo"),
                      Answer(kDeviceST, other, "u-other"),
                      Answer(kDeviceST, "http://gateway.invalid:5000/trap.xml", "u-name"),
                      Answer(kDeviceST, "file:///etc/hostname", "u1"), cut,
                      "HTTP/1.1 200 OK\r\nLOCATION:\r\nLOCATION: " + Loc("/trap.xml") + "\r\n\r\n",
                      Answer(kDeviceST, Loc("/missing.xml"), "u2"),
                      Answer(kDeviceST, Loc("/desc.xml"), "u3")},
                     {{"/desc.xml", {{"status", 200}, {"body", Description("Second")}}},
                      {"/trap.xml", {{"status", 200}, {"body", Description("Trap")}}}},
                     /*httpAny=*/true));
  const ProbeResult u = Probe(std::chrono::milliseconds(1000));
  ASSERT_FALSE(u.Error);
  loopback->Stop();
  EXPECT_TRUE(loopback->Requests().empty());
  EXPECT_TRUE(u.IsConnected());
  EXPECT_EQ(u.Device, "Second");
  EXPECT_EQ(u.Public, "");  // no SOAP endpoint answers: found, but no address
  EXPECT_EQ(Requests(gw, "http", "path", "/trap.xml").size(), 0u);
  EXPECT_EQ(Requests(gw, "http", "path", "/missing.xml").size(), 1u);
}

TEST_F(UpnpNetnsTest, NoAnswerIsNoErrorAndNoGateway) {
  FakeGateway gw(*net_,
                 {{"http_port", kHttpPort}, {"ssdp", json::array()}, {"http", json::object()}});
  Clock::duration took{};
  const ProbeResult u = Probe(std::chrono::milliseconds(1000), &took);
  EXPECT_FALSE(u.Error);
  EXPECT_FALSE(u.Enabled);
  EXPECT_FALSE(u.IsConnected());
  EXPECT_FALSE(u.Error);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(1000) + 2 * kCollectReadWait);
  EXPECT_EQ(Requests(gw, "ssdp", "st", kDeviceST).size(), 1u);
}

TEST_F(UpnpNetnsTest, SilentSoapEndpointIsGivenUpAtItsLimit) {
  const std::string a = Answer(kDeviceST, Loc("/desc.xml"), "uuid:gw::wcd");
  FakeGateway gw(*net_,
                 Gateway({a}, {{"/desc.xml", {{"status", 200}, {"body", Description("Slow")}}},
                               {"/ctl/PPP", {{"hang", true}}},
                               {"/ctl/IP", SoapAnswer("198.51.100.20")}}));
  Clock::duration took{};
  const ProbeResult u = Probe(std::chrono::milliseconds(500), &took);
  ASSERT_FALSE(u.Error);
  EXPECT_EQ(u.Public, "198.51.100.20");
  // collection + two 2 s searches + the PPP call's limit, and not much more.
  EXPECT_GE(took, kSoapTimeout);
  EXPECT_LT(took, std::chrono::milliseconds(500) + 2 * kSearchWindow + kSoapTimeout +
                      std::chrono::seconds(3));
}

TEST_F(UpnpNetnsTest, ALinkThatCannotSendDoesNotEndTheSearch) {
  // A second link whose SSDP sends a firewall refuses (EPERM): the gateway of the good
  // link is still found.
  const std::string st(kWANIPConnection1);
  json cfg = {{"http_port", kHttpPort},
              {"ssdp", {{{"st", st}, {"replies", {Answer(st, Loc("/c.xml"), "u-c")}}}}},
              {"http", {{"/c.xml", {{"status", 200}, {"body", Description("C")}}}}}};
  FakeGateway gw(*net_, cfg);
  const std::string ns = " -n " + net_->clientNs + " ";
  testing::Sh("ip" + ns + "link add kxdrop0 type veth peer name kxdrop1");
  testing::Sh("ip" + ns + "addr add 10.94.0.2/24 dev kxdrop0");
  testing::Sh("ip" + ns + "link set kxdrop0 up");
  testing::Sh("ip" + ns + "link set kxdrop1 up");
  const std::string nft = "ip netns exec " + net_->clientNs + " nft ";
  testing::Sh(nft + "add table inet kxdrop");
  testing::Sh(nft + "add chain inet kxdrop out '{ type filter hook output priority 0; }'");
  testing::Sh(nft + "add rule inet kxdrop out oifname kxdrop0 udp dport 1900 drop");
  RequiredNetnsScope in(net_->clientNs);
  net::EventLoop loop;  // its thread starts in the client's namespace
  auto clients = FindClients(loop, net_->clientNs, st);
  ASSERT_FALSE(clients.err) << clients.err.text();
  ASSERT_EQ(clients.value.size(), 1u);
  EXPECT_EQ(clients.value[0].via.ifname, net_->clientIf);
}

TEST_F(UpnpNetnsTest, HostWideSearchCountsOnlyExactDistinctAnswers) {
  const std::string st(kWANIPConnection1);
  json cfg = {
      {"http_port", kHttpPort},
      {"ssdp",
       {{{"st", st},
         {"replies",
          {Answer(st, Loc("/a.xml"), "u-a", 404),
           Answer("urn:schemas-upnp-org:service:WANIPConnection:2", Loc("/b.xml"), "u-b"),
           "garbage\r\n\r\n", Answer(st, Loc("/c.xml"), "u-c"), Answer(st, Loc("/c.xml"), "u-c"),
           Answer(st, Loc("/c.xml"), "u-c2"), Answer(st, "file:///etc/hostname", "u-d"),
           Answer(st, "http://" + net_->otherIP + ":5000/c.xml", "u-other"),
           Answer(st, "http://127.0.0.1:5000/c.xml", "u-lo")}}}}},
      {"http",
       {{"/c.xml", {{"status", 200}, {"body", Description("C")}}}, {"/hang/*", {{"hang", true}}}}},
      {"http_any", true}};
  // One device varying its USN over one hanging URL, ahead of every other answer: it
  // takes one slot, not all of them.
  json& replies = cfg["ssdp"][0]["replies"];
  for (int i = 0; i < static_cast<int>(kMaxSearchAnswers) + 2; ++i) {
    replies.insert(replies.begin(), Answer(st, Loc("/hang/one.xml"), "uuid:h" + std::to_string(i)));
  }
  FakeGateway gw(*net_, cfg);
  RequiredNetnsScope in(net_->clientNs);
  std::vector<std::string> lines;
  net::EventLoop loop;
  base::log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto clients = FindClients(loop, net_->clientNs, st);
  base::log::SetSinkForTest(nullptr);
  ASSERT_FALSE(clients.err) << clients.err.text();
  // Three sends, each answered in full: what was passed over is one line, not one per
  // datagram.
  std::size_t summaries = 0;
  for (const std::string& l : lines) {
    if (l.find("ssdp: search answers ignored") == std::string::npos) continue;
    ++summaries;
    EXPECT_NE(l.find(" malformed=3 status=3 other_st=3 off_link=9 "), std::string::npos) << l;
  }
  EXPECT_EQ(summaries, 1u);
  // /c.xml once (one LOCATION text, whatever its USNs), giving its one WANIPConnection:1
  // service; the hanging URL once; the answers off the receiving link are not fetched.
  ASSERT_EQ(clients.value.size(), 1u);
  EXPECT_EQ(clients.value[0].controlURL, Loc("/ctl/IP"));
  EXPECT_EQ(clients.value[0].via.local.String(), net_->clientIP);
  EXPECT_EQ(clients.value[0].via.ifname, net_->clientIf);
  EXPECT_EQ(Requests(gw, "http", "path", "/hang/one.xml").size(), 1u);
  const auto fetched = Requests(gw, "http", "path", "/c.xml");
  ASSERT_EQ(fetched.size(), 1u);
  for (const json& f : fetched) EXPECT_EQ(f["to"], net_->gwIP);
  // Requests are tied to the receiving interface: through another device there is no
  // way to the gateway.
  Link wrong = clients.value[0].via;
  wrong.ifname = "lo";
  const auto client = NewClient(net::Runtime::Process());
  EXPECT_TRUE(Block<base::Result<RootDevice>>(loop, [&] {
                return client->FetchRootDevice(loop, Loc("/c.xml"), wrong,
                                               Clock::now() + std::chrono::milliseconds(500));
              }).err);
  EXPECT_EQ(Requests(gw, "http", "path", "/a.xml").size(), 0u);
  EXPECT_EQ(Requests(gw, "http", "path", "/b.xml").size(), 0u);
}

// Probes that ask for the same service at the same time share one host-wide search: one
// socket per address, not one per probe and address. One asking after it ended searches
// again.
TEST_F(UpnpNetnsTest, ProbesAskingTogetherShareOneSearch) {
  const std::string st(kWANIPConnection1);
  FakeGateway gw(*net_, {{"http_port", kHttpPort},
                         {"ssdp", {{{"st", st}, {"replies", {Answer(st, Loc("/c.xml"), "u-c")}}}}},
                         {"http", {{"/c.xml", {{"status", 200}, {"body", Description("C")}}}}}});
  // Three more addresses on the link: four search sockets each time.
  ExtraAddresses added;
  AddAddresses({"10.213.1.3", "10.213.1.4", "10.213.1.5"}, added);
  const std::size_t sockets = 1 + added.count;
  const auto searchSends = [&] { return Requests(gw, "ssdp", "st", st).size(); };

  // Eight probes on two loops, the way the process spreads them: coroutines that share
  // one search across the loops, no thread per search.
  RequiredNetnsScope in(net_->clientNs);
  const auto client =
      NewClient(net::Runtime::Process());  // outlives every task: they end before the test does
  const auto host = std::make_shared<const HostInterfaces>(testing::HostOf(net_->clientNs));
  net::EventLoop loops[2];
  constexpr int kProbes = 8;
  std::vector<std::future<Clients>> pending;
  for (int i = 0; i < kProbes; ++i) {
    auto done = std::make_shared<std::promise<Clients>>();
    pending.push_back(done->get_future());
    net::EventLoop& loop = loops[i % 2];
    loop.Post([&loop, &client, host, st, done] {
      net::Spawn(
          client->FindConnectionClients(loop, host, st, Clock::now() + std::chrono::seconds(15)),
          [done](Clients r) { done->set_value(std::move(r)); });
    });
  }
  for (auto& p : pending) {
    const Clients r = p.get();
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.value.size(), 1u);
    EXPECT_EQ(r.value[0].controlURL, Loc("/ctl/IP"));
    EXPECT_EQ(r.value[0].via.ifname, net_->clientIf);
  }
  EXPECT_EQ(searchSends(), kSearchSends * sockets);
  // Each probe still reads the description through the link itself.
  EXPECT_EQ(Requests(gw, "http", "path", "/c.xml").size(), static_cast<std::size_t>(kProbes));

  auto later = FindClients(loops[0], net_->clientNs, st);
  ASSERT_FALSE(later.err) << later.err.text();
  EXPECT_EQ(later.value.size(), 1u);
  EXPECT_EQ(searchSends(), 2 * kSearchSends * sockets);
}

// Probes from four addresses of one link, all on one loop at once: each finds the gateway
// through its own bound search, and their host-wide searches are one per target, shared
// by the coroutines.
TEST_F(UpnpNetnsTest, ProbesOfOneLoopFindTheGatewayTogether) {
  const std::string a = Answer(kDeviceST, Loc("/desc.xml"), "uuid:gw::wcd");
  FakeGateway gw(*net_,
                 Gateway({a}, {{"/desc.xml", {{"status", 200}, {"body", Description("Shared")}}},
                               {"/ctl/PPP", SoapAnswer("198.51.100.61")},
                               {"/ctl/IP", SoapAnswer("198.51.100.62")}}));
  ExtraAddresses added;
  AddAddresses({"10.213.1.13", "10.213.1.14", "10.213.1.15"}, added);
  const std::vector<std::string> ips = {net_->clientIP, "10.213.1.13", "10.213.1.14",
                                        "10.213.1.15"};

  RequiredNetnsScope in(net_->clientNs);
  net::EventLoop loop;
  const auto host = std::make_shared<const HostInterfaces>(testing::HostOf(net_->clientNs));
  std::vector<std::unique_ptr<Upnp>> probes;
  std::vector<std::future<ProbeResult>> pending;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto done = std::make_shared<std::promise<ProbeResult>>();
    pending.push_back(done->get_future());
    probes.push_back(std::make_unique<Upnp>(net::Runtime::Process(), host,
                                            ProbeOptions{std::chrono::milliseconds(1000), {}, {}}));
    loop.Post([&loop, u = probes.back().get(), ip = ips[i], done] {
      net::Spawn(u->DetectWithIP(loop, ip), [done](ProbeResult r) { done->set_value(r); });
    });
  }
  for (std::size_t i = 0; i < ips.size(); ++i) {
    SCOPED_TRACE(ips[i]);
    const ProbeResult r = pending[i].get();
    EXPECT_FALSE(r.Error);
    EXPECT_EQ(r.Device, "Shared");
    EXPECT_EQ(r.Gateway, net_->gwIP + ":5000");
    EXPECT_EQ(r.Public, "198.51.100.61");
  }
  const auto bound = Requests(gw, "ssdp", "st", kDeviceST);
  ASSERT_EQ(bound.size(), ips.size());
  // One search for WANPPPConnection:1: three sends from each of the four addresses; its
  // address answered, so no WANIPConnection:1 search.
  EXPECT_EQ(Requests(gw, "ssdp", "st", std::string(kWANPPPConnection1)).size(),
            kSearchSends * ips.size());
  EXPECT_EQ(Requests(gw, "ssdp", "st", std::string(kWANIPConnection1)).size(), 0u);
}

// A description with `n` WANPPPConnection:1 services whose control URLs hang, and a
// WANIPConnection:1 service that would answer.
std::string ManyServices(int n) {
  std::string services;
  for (int i = 0; i < n; ++i) {
    services +=
        "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
        "</serviceType><controlURL>/hangctl/" +
        std::to_string(i) + "</controlURL></service>";
  }
  return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)"
         R"(<friendlyName>Many</friendlyName><serviceList>)" +
         services +
         "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/ctl/IP</controlURL></service></serviceList></device></root>";
}

// Hostile LANs: whatever the peers send, the probe ends within the collection time plus
// kProbeLimit, keeps to its caps and fetches only on the link.
TEST_F(UpnpNetnsTest, HostilePeersEndWithinTheLimit) {
  const auto collection = std::chrono::milliseconds(1000);
  const auto limit = collection + kCollectReadWait + kProbeLimit + std::chrono::seconds(2);
  const std::string hangLoc = Loc("/hang/same.xml");
  struct Case {
    const char* name;
    json ssdpRule;  // the bound search's answers
    json http;
    std::string device;      // "" when no gateway is expected
    std::size_t maxFetches;  // HTTP requests of the bound search's LOCATIONs
  } cases[] = {
      {"flood of repeated and distinct answers to hanging URLs",
       {{"st", kDeviceST},
        {"replies", {Answer(kDeviceST, hangLoc, "u")}},
        {"repeat", 2000},
        {"flood",
         {{"count", 3000}, {"template", Answer(kDeviceST, Loc("/hang/{i}.xml"), "uuid:{i}")}}}},
       {{"/hang/*", {{"hang", true}}}},
       "",
       kMaxLocations},
      {"hanging URLs before a good gateway",
       {{"st", kDeviceST},
        {"replies",
         {Answer(kDeviceST, Loc("/hang/1.xml"), "u1"), Answer(kDeviceST, Loc("/hang/2.xml"), "u2"),
          Answer(kDeviceST, Loc("/desc.xml"), "u3")}}},
       {{"/hang/*", {{"hang", true}}},
        {"/desc.xml", {{"status", 200}, {"body", Description("After Two")}}}},
       "After Two",
       3},
      {"thousands of hanging services",
       {{"st", kDeviceST}, {"replies", {Answer(kDeviceST, Loc("/many.xml"), "u")}}},
       {{"/hangctl/*", {{"hang", true}}},
        {"/ctl/IP", SoapAnswer("203.0.113.50")},
        {"/many.xml", {{"status", 200}, {"body", ManyServices(3000)}}}},
       "Many",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json ssdp = json::array({c.ssdpRule});
    for (const char* st : {kWANPPPConnection1.data(), kWANIPConnection1.data()}) {
      ssdp.push_back(
          {{"st", st}, {"replies", {Answer(st, Loc("/many.xml"), "uuid:gw::" + std::string(st))}}});
    }
    FakeGateway gw(*net_, {{"http_port", kHttpPort}, {"ssdp", ssdp}, {"http", c.http}});
    Clock::duration took{};
    const ProbeResult u = Probe(collection, &took);
    EXPECT_FALSE(u.Error);
    EXPECT_LT(took, limit);
    EXPECT_EQ(u.Device, c.device);
    EXPECT_EQ(u.Public, "");  // the hanging services use up the time of the address query
    std::size_t fetches = 0, soap = 0;
    for (const json& e : gw.Log()) {
      if (e["kind"] != "http") continue;
      EXPECT_EQ(e["from"], net_->clientIP);
      const std::string path = e["path"];
      if (e["method"] == "GET" && path != "/many.xml") ++fetches;
      if (path.rfind("/hangctl/", 0) == 0) ++soap;
    }
    EXPECT_LE(fetches, c.maxFetches);
    // Each host-wide search keeps at most kMaxConnectionClients.
    EXPECT_LE(soap, 2 * kMaxConnectionClients);
  }
}

// Interop with a real gateway daemon: miniupnpd answers the bound search (twice per
// answer, as it does), serves its IGD v1 description and control endpoints. Its WAN
// address is a documentation address, which it refuses to report: found, no address.
TEST_F(UpnpNetnsTest, RealMiniupnpdGateway) {
  if (std::system("command -v miniupnpd >/dev/null && command -v nft >/dev/null") != 0) {
    GTEST_SKIP() << "needs miniupnpd and nft";
  }
  TestNetwork net(4);
  const std::string g = "ip -n " + net.gwNs + " ";
  testing::Sh(g + "link add kxupwan type veth peer name kxupwanp");
  testing::Sh(g + "addr add 198.51.100.50/24 dev kxupwan");
  testing::Sh(g + "link set kxupwan up");
  testing::Sh(g + "link set kxupwanp up");
  testing::Sh(
      "ip netns exec " + net.gwNs +
      " nft -f - <<'EOF'\n"
      "table inet kxupnp {\n"
      "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
      "  chain miniupnpd { }\n"
      "  chain prerouting { type nat hook prerouting priority dstnat; policy accept; "
      "jump prerouting_miniupnpd; }\n"
      "  chain postrouting { type nat hook postrouting priority srcnat; policy accept; "
      "jump postrouting_miniupnpd; }\n"
      "  chain prerouting_miniupnpd { }\n"
      "  chain postrouting_miniupnpd { }\n"
      "}\nEOF");
  testing::TempDir tmp("mini");
  const std::filesystem::path& dir = tmp.path();
  std::ofstream(dir / "miniupnpd.conf")
      << "ext_ifname=kxupwan\nlistening_ip=" << net.gwIf
      << "\nhttp_port=5000\nenable_natpmp=no\nenable_upnp=yes\n"
         "uuid=6b2a9f4e-1c1d-4e0a-9b1e-6b6c61622d99\nfriendly_name=Real Mini Gateway\n"
         "force_igd_desc_v1=yes\nlease_file="
      << (dir / "leases").string()
      << "\nupnp_table_name=kxupnp\nupnp_nat_table_name=kxupnp\nupnp_forward_chain=miniupnpd\n"
         "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
         "allow 1024-65535 10.213.0.0/16 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  testing::Daemon mini({"ip", "netns", "exec", net.gwNs, "miniupnpd", "-d", "-P",
                        (dir / "miniupnpd.pid").string(), "-f", (dir / "miniupnpd.conf").string()},
                       dir / "miniupnpd.log", "HTTP listening on port");

  const ProbeResult u = ProbeIn(net.clientNs, net.clientIP, std::chrono::milliseconds(1500));
  ASSERT_FALSE(u.Error);
  EXPECT_TRUE(u.IsConnected());
  EXPECT_EQ(u.Gateway, net.gwIP + ":5000");
  EXPECT_EQ(u.Device, "Real Mini Gateway");
  EXPECT_EQ(u.Public, "");
}

}  // namespace
}  // namespace kestrelix::upnp
