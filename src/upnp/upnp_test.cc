/*
 * Checks the link rules on fixed interface tables, and the probe's decisions with its network side
 * replaced. Most probe tests go through Probe: it builds an Upnp over the Host table, a canned
 * bound search feeds datagrams to the probe's callback, and the FakeClient then answers fetches,
 * searches and address queries from maps. The fake logs each call with its deadline, so a test can
 * check what was asked, in which order and how often, next to the ProbeResult. The last two tests
 * leave the bound search empty and so run the real one, up to a bind or descriptor failure that
 * comes before anything is sent.
 */
#include "upnp/upnp.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/fd_budget.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "upnp/soap.h"

namespace kestrelix::upnp {
namespace {

// Runs a step of the probe on the test's own loop and waits for it.
template <typename T>
T OnLoop(net::EventLoop& loop, std::function<net::Task<T>()> step) {
  return testing::BlockOn<T>(loop, std::move(step));
}

// A client whose answers come from tables.
class FakeClient : public Client {
 public:
  // Keyed by the exact URL. A URL without an entry fails with "404", so a test lists just the
  // descriptions that should be readable.
  std::map<std::string, base::Result<RootDevice>> descriptions;
  // Keyed by the full service type. A missing key is a failed search, which differs from an entry
  // holding an empty list.
  std::map<std::string, base::Result<std::vector<ConnectionClient>>> searches;
  std::map<std::string, base::Result<std::string>> addresses;  // by control URL
  std::set<std::string> busyOnce;  // URLs whose first fetch answers HTTP status 500
  // One line per call, in order, written before the outcome is decided, so failed calls are logged
  // too. Entry i belongs to deadlines[i].
  std::vector<std::string> calls;

  std::vector<Deadline> deadlines;  // of every call, in order

  // The URL and the link are taken by value because a coroutine's frame keeps copies of such
  // parameters; a reference could dangle once the task is suspended.
  net::Task<base::Result<RootDevice>> FetchRootDevice(net::EventLoop&, std::string url, Link via,
                                                      Deadline d) override {
    calls.push_back("fetch " + url + " via " + via.ifname);
    deadlines.push_back(d);
    // erase returns 1 for the first fetch of a listed URL and 0 from then on, so the second fetch
    // falls through to the table.
    if (busyOnce.erase(url) != 0) {
      co_return base::Result<RootDevice>{{}, base::Error::New("HTTP status 500")};
    }
    auto it = descriptions.find(url);
    if (it == descriptions.end()) co_return base::Result<RootDevice>{{}, base::Error::New("404")};
    co_return it->second;
  }
  net::Task<base::Result<std::vector<ConnectionClient>>> FindConnectionClients(
      net::EventLoop&, std::shared_ptr<const HostInterfaces>, std::string st, Deadline d) override {
    // Logs what follows the last "service:", which is 8 characters long:
    // "urn:schemas-upnp-org:service:WANIPConnection:1" becomes "WANIPConnection:1". The target
    // must contain that marker.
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
    // A control URL without an entry acts as an endpoint that never answered, so tests can leave
    // it out of the table to get a failure.
    if (it == addresses.end()) co_return base::Result<std::string>{{}, base::Error::New("timeout")};
    co_return it->second;
  }
};

RootDevice Named(const std::string& name) {
  RootDevice r;
  r.device.friendlyName = name;
  return r;
}

// A successful search result with one client per control URL, in the given order. The URLs may be
// bare labels such as "ppp", since the fake uses them just as keys into addresses.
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

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
base::CIDR Net(const char* ip, int len) { return {*base::IP::Parse(ip), len}; }

// The host of Eth0 as an enumeration lists it, beside loopback, a link that is down and a
// point-to-point link.
std::shared_ptr<const HostInterfaces> Host() {
  // The flags decide which entries SearchLinks takes: lo is dropped for IFF_LOOPBACK and eth1 for
  // its missing IFF_UP. ppp0 has a /32 that covers just its own address, so its peer has to be
  // listed separately to be reachable.
  return std::make_shared<const HostInterfaces>(HostInterfaces{
      {"lo", IFF_UP | IFF_LOOPBACK, {Net("127.0.0.1", 8)}, {}},
      {"eth0",
       IFF_UP | IFF_BROADCAST | IFF_MULTICAST,
       {Net("10.0.0.2", 24), Net("192.168.7.2", 24)},
       {}},
      {"eth1", IFF_BROADCAST | IFF_MULTICAST, {Net("10.1.0.2", 24)}, {}},
      {"ppp0",
       IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST,
       {Net("100.64.0.9", 32)},
       {*base::IP::Parse("100.64.0.1")}},
  });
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
  // The /32 contains this address, but it is the link's own, and that outweighs the subnet match.
  EXPECT_FALSE(ppp.Admits("http://100.64.0.9/d"));
}

TEST(LinkTest, LinksComeFromTheHostsInterfaces) {
  const auto host = Host();
  // Looked up by the second address of eth0: local becomes the address asked for, while the
  // subnets are those of the whole interface.
  auto eth0 = LinkOf(*base::IP::Parse("192.168.7.2"), *host);
  ASSERT_FALSE(eth0.err);
  EXPECT_EQ(eth0.value.ifname, "eth0");
  EXPECT_EQ(eth0.value.local.String(), "192.168.7.2");
  EXPECT_TRUE(eth0.value.Admits("http://10.0.0.1/d"));  // the interface's other subnet
  EXPECT_FALSE(eth0.value.Admits("http://10.1.0.1/d"));
  auto ppp = LinkOf(*base::IP::Parse("100.64.0.9"), *host);
  ASSERT_FALSE(ppp.err);
  EXPECT_TRUE(ppp.value.Admits("http://100.64.0.1/d"));
  // An address that no interface has gives an error naming it, not an empty link.
  EXPECT_EQ(LinkOf(*base::IP::Parse("10.9.9.9"), *host).err.text(), "no interface owns 10.9.9.9");

  // One search link per address of an interface that is up, multicast and not loopback;
  // each admits its own subnet only, and none of the host's addresses.
  const std::vector<Link> search = SearchLinks(*host);
  // The expected order is that of the enumeration, interface by interface and address by address;
  // the indexes used below rely on it.
  std::vector<std::string> got;
  for (const Link& l : search) got.push_back(l.ifname + " " + l.local.String());
  EXPECT_EQ(got,
            (std::vector<std::string>{"eth0 10.0.0.2", "eth0 192.168.7.2", "ppp0 100.64.0.9"}));
  EXPECT_TRUE(search[0].Admits("http://10.0.0.1/d"));
  EXPECT_FALSE(search[0].Admits("http://192.168.7.1/d"));
  EXPECT_FALSE(search[1].Admits("http://127.0.0.1/d"));
  EXPECT_FALSE(search[1].Admits("http://10.0.0.2/d"));
  EXPECT_TRUE(search[2].Admits("http://100.64.0.1/d"));
}

// A bound search that hands the probe `datagrams` at once and then fails with `err`, if any.
BoundSearch Answers(std::vector<std::string> datagrams, base::Error err = {}) {
  // Ignores the loop, the target and the end time, so a test does not wait out the collection. A
  // coroutine lambda reads its captures through the closure object, not from its own frame, so the
  // returned function must stay alive until its task has ended.
  return [datagrams, err](net::EventLoop&, std::string, std::chrono::steady_clock::time_point,
                          std::function<void(std::string_view)> take) -> net::Task<base::Error> {
    // The datagrams are handed over before err is returned, so a failing search still lets the
    // probe see them first.
    for (const std::string& d : datagrams) take(d);
    co_return err;
  };
}

// The ST is filler: the tests expect an answer with "ST: x" to count, so what matters here is the
// LOCATION alone.
std::string Answer(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: " + location + "\r\n\r\n";
}

// One probe from `ip` with `search` and `fake`, waited for.
ProbeResult Probe(const std::string& ip, BoundSearch search, std::shared_ptr<FakeClient> fake) {
  // fake is moved into the options, but the callers keep their own shared_ptr and read calls and
  // deadlines from it after the probe has ended.
  Upnp u(net::Runtime::Process(), Host(), {kCollectionTime, std::move(fake), std::move(search)});
  net::EventLoop loop;
  return OnLoop<ProbeResult>(loop, [&] { return u.DetectWithIP(loop, ip); });
}

TEST(UpnpTest, FirstReadableDescriptionWinsInAnswerOrder) {
  auto fake = std::make_shared<FakeClient>();
  fake->descriptions["http://10.0.0.5:5000/ok.xml"] = {Named("Second"), {}};
  fake->descriptions["http://10.0.0.3/ok.xml"] = {Named("Third"), {}};
  // Readable on purpose and first in the answers: if the probe did fetch it, Device would be
  // "Loopback".
  fake->descriptions["http://127.0.0.1:9999/admin/reboot?x=1"] = {Named("Loopback"), {}};
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult r =
      Probe("10.0.0.2",
            Answers({Answer("http://127.0.0.1:9999/admin/reboot?x=1"),
                     Answer("http://10.0.0.1/404.xml"), Answer("not a url"), "no location",
                     Answer("http://10.0.0.5:5000/ok.xml"), Answer("http://10.0.0.3/ok.xml")}),
            fake);
  // What is not on the link is never fetched; fetching stops at the first readable one.
  EXPECT_FALSE(r.Error);
  // Neither service search has a table entry, so both fail. The gateway still counts as found,
  // just without a public address.
  EXPECT_TRUE(r.IsConnected());
  EXPECT_EQ(r.Gateway, "10.0.0.5:5000");
  EXPECT_EQ(r.Device, "Second");
  EXPECT_EQ(r.Local, "10.0.0.2");
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{"fetch http://10.0.0.1/404.xml via eth0",
                                      "fetch http://10.0.0.5:5000/ok.xml via eth0",
                                      "search WANPPPConnection:1", "search WANIPConnection:1"}));
  // Fetches and searches share one deadline, kProbeLimit after the collection.
  ASSERT_EQ(fake->deadlines.size(), 4u);
  for (const Deadline& d : fake->deadlines) {
    EXPECT_EQ(d, fake->deadlines[0]);
    EXPECT_GE(d, start + kProbeLimit);
    // The fake search returns at once, so the collection ends close to start; the extra second is
    // slack for a slow run.
    EXPECT_LT(d, start + kProbeLimit + std::chrono::seconds(1));
  }
}

// The four off-link answers come first and must not use up places under kMaxLocations. Places go
// to distinct locations in order of arrival, and repeats take none.
TEST(UpnpTest, CollectKeepsTheFirstDistinctLocationsOnTheLink) {
  std::vector<std::string> sent;
  for (const char* off : {"http://127.0.0.1:9999/admin/reboot?x=1", "http://10.0.1.1/d",
                          "http://router.lan/d", "file:///etc/passwd"}) {
    sent.push_back(Answer(off));
  }
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string loc = "http://10.0.0." + std::to_string(10 + i) + ":5000/d.xml";
    sent.push_back(Answer(loc));
    sent.push_back(Answer(loc));  // a repeat adds one more fetch after a failure, no more
    // The first location arrives 42 times in all, three times in the first round and once in each
    // of the 39 others, and is still fetched just twice.
    sent.push_back(Answer("http://10.0.0.10:5000/d.xml"));
    // Two lines per location: the first fetch and its one repeat come back to back, before the
    // next location is tried. The list stops growing once kMaxLocations locations are in it.
    if (want.size() < 2 * kMaxLocations) {
      want.push_back("fetch " + loc + " via eth0");
      want.push_back("fetch " + loc + " via eth0");
    }
  }
  auto fake = std::make_shared<FakeClient>();  // every fetch fails: each kept one is tried
  const ProbeResult r = Probe("10.0.0.2", Answers(sent), fake);
  // Failed fetches are not an error of the probe; they just leave it without a gateway.
  EXPECT_FALSE(r.Error);
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(fake->calls, want);
}

// The number of answers sets how many tries a location gets, and a success ends them: two answers
// with a busy first fetch give two fetches, a single answer gives no second chance, and two
// answers with a readable first fetch give one.
TEST(UpnpTest, ARepeatedLocationIsFetchedOnceMoreAfterAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool busyOnce;
    int fetches;
    bool found;
  } cases[] = {
      {"twice answered, busy at first",
       {"http://10.0.0.1/d.xml", "http://10.0.0.1/d.xml"},
       true,
       2,
       true},
      {"once answered, busy at first", {"http://10.0.0.1/d.xml"}, true, 1, false},
      {"twice answered, readable at once",
       {"http://10.0.0.1/d.xml", "http://10.0.0.1/d.xml"},
       false,
       1,
       true},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeClient>();
    // The description is readable in each case, so a failure can come only from busyOnce.
    fake->descriptions["http://10.0.0.1/d.xml"] = {Named("GW"), {}};
    if (c.busyOnce) fake->busyOnce.insert("http://10.0.0.1/d.xml");
    std::vector<std::string> sent;
    for (const std::string& a : c.answers) sent.push_back(Answer(a));
    const ProbeResult r = Probe("10.0.0.2", Answers(sent), fake);
    EXPECT_EQ(
        std::count(fake->calls.begin(), fake->calls.end(), "fetch http://10.0.0.1/d.xml via eth0"),
        c.fetches)
        << c.name;
    EXPECT_EQ(r.IsConnected(), c.found) << c.name;
    EXPECT_FALSE(r.Error) << c.name;
  }
}

// The name is 200 * 3 = 600 bytes long. A cut at 256 bytes would leave one stray byte of the 86th
// character, so the expected result ends at 85 * 3 = 255.
TEST(UpnpTest, FriendlyNameIsCutOnACharacterBoundary) {
  auto fake = std::make_shared<FakeClient>();
  std::string name;
  for (int i = 0; i < 200; ++i) name += "路";  // 3 bytes each
  fake->descriptions["http://10.0.0.1/d.xml"] = {Named(name), {}};
  const ProbeResult r = Probe("10.0.0.2", Answers({Answer("http://10.0.0.1/d.xml")}), fake);
  EXPECT_EQ(r.Device, name.substr(0, 255));  // 85 whole characters
}

TEST(UpnpTest, NoReadableDescriptionOrAFailedSearchFindsNothing) {
  struct Case {
    const char* name;
    BoundSearch search;
    std::string err;
  } cases[] = {
      {"no readable description",
       Answers({Answer("http://10.0.0.1/a"), Answer("file:///etc/passwd")}), ""},
      // The search's error ends the probe, whatever it read before.
      {"the send failed", Answers({Answer("http://10.0.0.1/a")}, base::Error::New("no route")),
       "no route"},
  };
  // Not const, because the search is moved out of its case, which can therefore run just once.
  for (Case& c : cases) {
    auto fake = std::make_shared<FakeClient>();
    fake->descriptions["http://10.0.0.1/a"] = {{}, base::Error::New("404")};
    const ProbeResult r = Probe("10.0.0.2", std::move(c.search), fake);
    // An empty text stands for no error: an unreadable description gives a plain "not found",
    // while a failed search reports its own error unchanged.
    EXPECT_EQ(r.Error.text(), c.err) << c.name;
    EXPECT_FALSE(r.Enabled) << c.name;
    EXPECT_FALSE(r.IsConnected()) << c.name;
    EXPECT_EQ(r.Gateway, "") << c.name;
  }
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
        {"f", {"203.0.113.6" + std::string(kMaxSoapTextBytes, ' '), {}}},
        {"g", {"203.0.113.6", {}}}},
       "203.0.113.6"},
      // White space around the text is the XML's layout.
      {"XML white space around the address",
       {{std::string(kWANIPConnection1), Clients(kWANIPConnection1, {"a", "b"})}},
       {{"a", {"\n   \t", {}}}, {"b", {"\n   203.0.113.7\r\n ", {}}}},
       "203.0.113.7"},
      {"nothing usable",
       {{std::string(kWANPPPConnection1), Clients(kWANPPPConnection1, {"ppp"})},
        {std::string(kWANIPConnection1), {{}, base::Error::New("bind failed")}}},
       {{"ppp", {{}, base::Error::New("SOAP fault")}}},
       ""},
  };
  for (Case& c : cases) {
    auto fake = std::make_shared<FakeClient>();
    fake->descriptions["http://10.0.0.1/d.xml"] = {Named("GW"), {}};
    // Cases that list just WANIPConnection make the PPP search fail, which must not keep the IP
    // search from running. Control URL "a" of the third case has no address entry and so acts as a
    // timeout.
    fake->searches = c.searches;
    fake->addresses = c.addresses;
    const ProbeResult r = Probe("10.0.0.2", Answers({Answer("http://10.0.0.1/d.xml")}), fake);
    // Holds for "nothing usable" too: a missing public address does not undo the gateway found
    // through its description.
    EXPECT_TRUE(r.IsConnected()) << c.name;
    EXPECT_EQ(r.Public, c.want) << c.name;
  }
}

// Covers two stages. Text that is not an address, including one with a zone such as fe80::1%eth0,
// is refused by the parser and quoted as given. 2001:db8::77 parses but is refused at the bind
// step because it is not IPv4.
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
  net::EventLoop loop;
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeClient>();
    Upnp u(net::Runtime::Process(), Host(), {kCollectionTime, fake, {}});  // the real bound search
    // A second probe with the same record starts afresh.
    for (int run = 0; run < 2; ++run) {
      const ProbeResult r = OnLoop<ProbeResult>(loop, [&] { return u.DetectWithIP(loop, c.ip); });
      EXPECT_EQ(r.Error.text(), c.err);
      // The requested text is echoed in the result even when it is no address at all.
      EXPECT_EQ(r.Local, c.ip);
      EXPECT_FALSE(r.Enabled);
      EXPECT_EQ(r.Gateway, "");
    }
    // The client is untouched after both runs: no fetch, no service search and no address query.
    EXPECT_TRUE(fake->calls.empty());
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
  // Well above the 100 ms after which the second case frees a slot, so there is time left to take
  // it and reach the failing bind.
  constexpr auto kTimeout = std::chrono::milliseconds(400);
  net::EventLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget of the test's own, passed to the runtime below in place of the process-wide one, so
    // exhausting it does not starve other users. It is declared before held because the slots must
    // be gone before the budget is.
    net::FdBudget budget(2);  // the run's descriptors, all taken below
    net::Runtime rt({&loop}, budget, net::ProcessBodyBudget(), net::ProcessResolver());
    std::vector<net::FdSlot> held;  // bounded by the budget's capacity
    // Takes slots until the budget refuses, rather than assuming how many of the two this kind may
    // have.
    for (auto s = budget.TryAcquire({net::FdKind::kSsdp, 0}); s;
         s = budget.TryAcquire({net::FdKind::kSsdp, 0}))
      held.push_back(std::move(s));
    // Without a held slot nothing would be scarce, and the pop_back in the thread would be
    // undefined on an empty vector.
    ASSERT_FALSE(held.empty());
    std::thread giveBack;
    if (c.freeAfter.count() > 0) {
      giveBack = std::thread([&held, after = c.freeAfter] {
        std::this_thread::sleep_for(after);
        // Destroying the slot is what gives it back to the budget and lets the waiting probe go
        // on.
        held.pop_back();
      });
    }
    auto fake = std::make_shared<FakeClient>();
    Upnp u(rt, Host(), {kTimeout, fake, {}});
    const auto start = std::chrono::steady_clock::now();
    const ProbeResult r = OnLoop<ProbeResult>(loop, [&] { return u.DetectWithIP(loop, c.ip); });
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread changes held, so it must be joined before clear touches the vector. Destroying a
    // thread that is still joinable would also terminate the process.
    if (giveBack.joinable()) giveBack.join();
    held.clear();
    EXPECT_EQ(r.Error.text(), c.err);
    EXPECT_TRUE(fake->calls.empty());
    if (c.freeAfter.count() > 0) {
      EXPECT_GE(took, c.freeAfter);
      // Once the bind has failed, the probe ends at once instead of sitting out the rest of the
      // collection time.
      EXPECT_LT(took, kTimeout);
    } else {
      // With no slot freed, the probe keeps waiting for the whole collection time before it
      // reports "no descriptor free".
      EXPECT_GE(took, kTimeout);
    }
  }
}

}  // namespace
}  // namespace kestrelix::upnp
