// Discovery on links the kernel really has: the interface kinds of real hosts, built in a
// namespace of this test's own (renamed veth, bridge, macvlan and tun devices stand in
// where the kernel has no driver: the filter reads only the name and the hardware
// address). iproute2's own dump is the witness for what each record holds.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/interfaces.h"
#include "support/netns.h"

namespace kestrelix::core {
namespace {

using nlohmann::json;
using testing::RunInNetns;
using testing::Sh;
using testing::ShStatus;

// Standard output of a shell command.
std::string Output(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

// A network namespace named after this process, removed with its devices on the way out.
class Namespace {
 public:
  Namespace() { Sh("ip netns add " + name); }
  ~Namespace() {
    // A tun device is made outside rtnetlink; remove it explicitly before its namespace.
    ShStatus("ip -n " + name + " tuntap del mode tun wwan0");
    ShStatus("ip netns del " + name);
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  void Ip(const std::string& args) const { Sh("ip -n " + name + " " + args); }
  // iproute2's link and address dump of the namespace, one entry per link.
  json Witness() const { return json::parse(Output("ip -n " + name + " -j addr show")); }

  const std::string name = "kxifd" + std::to_string(::getpid());
};

struct Case {
  const char* kind;
  std::string name;
  std::vector<std::string> setup;  // arguments of `ip -n NS`, in order
  bool kept;
  const char* rule;  // the rule that decides (see docs/interfaces.md)
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;  // in any order: the kernel lists IPv6 newest first
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"alias labels",
       "eth9",
       {"link add eth9 type veth peer name veth1", "addr add 10.9.0.1/24 dev eth9",
        "addr add 10.9.0.2/24 dev eth9 label eth9:1",
        "addr add 10.9.0.3/24 dev eth9 label eth9:vip", "addr add 2001:db8:9::1/64 dev eth9 nodad"},
       true,
       "5",
       {"10.9.0.1", "10.9.0.2", "10.9.0.3"},
       {"2001:db8:9::1"}},
      {"VLAN",
       "eth0.100",
       {"link add eth0.100 type veth peer name veth2",
        "link set eth0.100 address 52:54:00:10:01:00", "addr add 10.100.0.2/24 dev eth0.100"},
       true,
       "5",
       {"10.100.0.2"},
       {}},
      {"bond",
       "bond0",
       {"link add bond0 type bridge", "link set bond0 address 52:54:00:b0:0d:00",
        "addr add 10.30.0.1/24 dev bond0"},
       false,
       "2",
       {},
       {}},
      {"bridge with a physical address",
       "br0",
       {"link add br0 type bridge", "link set br0 address 52:54:00:12:34:56",
        "addr add 192.168.50.1/24 dev br0"},
       true,
       "10",
       {"192.168.50.1"},
       {}},
      {"bridge with a container address",
       "br1",
       {"link add br1 type bridge", "link set br1 address 02:42:ac:11:00:01",
        "addr add 172.17.0.1/16 dev br1"},
       false,
       "8",
       {},
       {}},
      {"macvlan",
       "macvlan0",
       {"link add macvlan0 link eth9 type macvlan mode bridge",
        "link set macvlan0 address 5a:1f:0c:22:7e:91", "addr add 10.9.0.50/24 dev macvlan0"},
       true,
       "10",
       {"10.9.0.50"},
       {}},
      {"raw-IP modem without a hardware address",
       "wwan0",
       {"tuntap add mode tun wwan0", "addr add 10.64.0.2/30 dev wwan0"},
       false,
       "7",
       {},
       {}},
      {"IPv4-mapped address",
       "eth7",
       {"link add eth7 type veth peer name veth7",
        "addr add ::ffff:198.51.100.7/96 dev eth7 nodad"},
       true,
       "5",
       {"198.51.100.7"},
       {}},
  };
  Case many{"dozens of addresses",
            "enp5s0",
            {"link add enp5s0 type veth peer name veth5"},
            true,
            "5",
            {},
            {}};
  for (int i = 1; i <= 48; ++i) {
    many.ipv4.push_back("10.48.0." + std::to_string(i));
    many.setup.push_back("addr add " + many.ipv4.back() + "/24 dev enp5s0");
  }
  for (int i = 1; i <= 24; ++i) {
    many.ipv6.push_back("2001:db8:48::" + std::to_string(i));
    many.setup.push_back("addr add " + many.ipv6.back() + "/64 dev enp5s0 nodad");
  }
  cases.push_back(std::move(many));
  return cases;
}

TEST(DiscoverNetnsTest, InterfaceKindsOfRealHosts) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and iproute2";
  const Namespace ns;
  const std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    for (const std::string& args : c.setup) ns.Ip(args);
  }

  base::Result<std::vector<NetInterface>> links;
  base::Result<std::vector<InterfaceInfo>> found;
  int eth9 = 0;
  base::Result<unsigned> labelFlags;
  ASSERT_TRUE(RunInNetns(ns.name, [&] {
    links = EnumerateInterfaces();
    found = DiscoverInterfaces();
    eth9 = static_cast<int>(if_nametoindex("eth9"));
    labelFlags = LinkLookup::Open().Flags(eth9, "eth9:1");
  }));
  ASSERT_TRUE(links.err.ok()) << links.err.text();
  ASSERT_TRUE(found.err.ok()) << found.err.text();
  EXPECT_TRUE(labelFlags.err.ok()) << labelFlags.err.text();

  // One record per link, in the kernel's link order, with every address in the kernel's
  // order and every byte of the hardware address.
  const json witness = ns.Witness();
  EXPECT_EQ(links.value.size(), witness.size());
  for (std::size_t i = 0; i < std::min(witness.size(), links.value.size()); ++i) {
    const json& w = witness[i];
    const NetInterface& got = links.value[i];
    EXPECT_EQ(got.index, w["ifindex"].get<int>());
    EXPECT_EQ(got.name, w["ifname"].get<std::string>());
    EXPECT_EQ(got.hardwareAddr, w.value("address", std::string())) << got.name;
    std::vector<std::string> addrs;
    for (const json& a : w["addr_info"]) {
      addrs.push_back(a["local"].get<std::string>() + "/" +
                      std::to_string(a["prefixlen"].get<int>()));
    }
    EXPECT_EQ(got.addrs, addrs) << got.name;
  }

  // The filter's verdict per kind; kept interfaces in link order.
  std::vector<std::string> keptNames;
  for (const Case& c : cases) {
    if (c.kept) keptNames.push_back(c.name);
  }
  std::vector<std::string> foundNames;
  for (const InterfaceInfo& info : found.value) foundNames.push_back(info.Name);
  EXPECT_EQ(foundNames, keptNames);
  for (const Case& c : cases) {
    const auto info = std::find_if(found.value.begin(), found.value.end(),
                                   [&](const InterfaceInfo& f) { return f.Name == c.name; });
    if (!c.kept || info == found.value.end()) continue;
    SCOPED_TRACE(std::string(c.kind) + " (" + c.name + ", rule " + c.rule + ")");
    EXPECT_EQ(info->Index,
              static_cast<int>(
                  std::find_if(links.value.begin(), links.value.end(), [&](const NetInterface& l) {
                    return l.name == c.name;
                  })->index));
    EXPECT_EQ(info->IPv4, c.ipv4);
    std::vector<std::string> ipv6 = info->IPv6;
    std::vector<std::string> want = c.ipv6;
    std::sort(ipv6.begin(), ipv6.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ipv6, want);
  }
}

}  // namespace
}  // namespace kestrelix::core
