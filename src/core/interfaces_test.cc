#include "core/interfaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace kestrelix::core {
namespace {

NetInterface Iface(std::string name, std::string mac, std::vector<std::string> addrs = {}) {
  NetInterface ni;
  ni.index = 3;
  ni.name = std::move(name);
  ni.hardwareAddr = std::move(mac);
  ni.addrs = std::move(addrs);
  return ni;
}

TEST(InterfaceFilterTest, NamesAndHardwareAddresses) {
  const std::string mac = "52:54:00:12:34:56";
  struct Case {
    const char* name;
    std::string mac;
    bool accepted;
  } cases[] = {
      // loopback and virtual names, whatever the hardware address
      {"lo", "", false},
      {"LO", mac, false},
      {"loopback0", mac, false},
      {"lowpan0", mac, false},
      {"docker0", mac, false},
      {"br-3f2a9c", mac, false},
      {"veth12ab", mac, false},
      {"virbr0", mac, false},
      {"tun0", mac, false},
      {"tap0", mac, false},
      {"bond0", mac, false},
      {"lan0", mac, false},
      {"ip6tnl0", mac, false},
      {"Docker1", mac, false},
      // PPPoE links need no hardware address
      {"ppp0", "", true},
      {"pppoe-wan", "", true},
      {"PPP1", "", true},
      // wan*: decided by the presence of a hardware address alone
      {"wan0", mac, true},
      {"wan0", "", false},
      {"wan0", "02:42:ac:11:00:02", true},
      // physical prefixes, hardware address not looked at
      {"eth0", "", true},
      {"enp3s0", "", true},
      {"em1", "", true},
      {"wlan0", "", true},
      {"wlp2s0", "", true},
      {"usb0", "", true},
      {"ETH1", "", true},
      {"mt7601u", "", true},
      // "wlan" inside a short name
      {"xwlan", "", true},
      {"abcwlan0", "", false},
      {"abcwlan0", mac, true},
      // the hardware-address rules
      {"br0", mac, true},
      {"br0", "02:42:ac:11:00:02", false},
      {"br0", "fe:54:00:12:34:56", false},
      {"br0", "00:00:00:00:00:00", false},
      {"br0", "", false},
      {"wg0", "", false},
      {"br0", "52:54:00:00:00:00:01", false},
      {"br0", "52:54:00:12:34", false},
      {"br0", "FE:54:00:12:34:56", true},  // the address is compared as given
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPhysicalOrPPPoEInterface(Iface(c.name, c.mac)), c.accepted)
        << c.name << " mac=" << c.mac;
  }
}

TEST(InterfaceIPsTest, SplitsAndFilters) {
  auto ips = getInterfaceIPs(Iface(
      "eth0", "",
      {"10.0.0.5/24", "192.168.1.5/24", "127.0.0.1/8", "169.254.1.1/16", "fe80::1/64", "::1/128",
       "2001:DB8::0:1/64", "::ffff:192.0.2.1/96", "garbage", "100.64.0.1/10", "fd00::5/64"}));
  EXPECT_EQ(ips.ipv4,
            (std::vector<std::string>{"10.0.0.5", "192.168.1.5", "192.0.2.1", "100.64.0.1"}));
  EXPECT_EQ(ips.ipv6, (std::vector<std::string>{"2001:db8::1", "fd00::5"}));
}

TEST(DiscoverTest, KeepsAcceptedInterfacesWithUsableAddresses) {
  std::vector<NetInterface> all = {
      Iface("lo", "00:00:00:00:00:00", {"127.0.0.1/8", "::1/128"}),
      Iface("eth0", "52:54:00:12:34:56", {"10.0.0.5/24", "192.168.1.5/24"}),
      Iface("docker0", "02:42:ac:11:00:02", {"172.17.0.1/16"}),
      Iface("eth1", "52:54:00:12:34:57", {"127.0.0.2/8", "fe80::1/64"}),  // nothing usable
      Iface("ppp0", "", {"2001:db8::7/64"}),
  };
  auto got = DiscoverFrom(all);
  ASSERT_TRUE(got.err.ok());
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].Name, "eth0");
  EXPECT_EQ(got.value[0].GetPrimaryIPv4(), "10.0.0.5");
  EXPECT_EQ(got.value[0].GetPrimaryIPv6(), "");
  EXPECT_EQ(got.value[1].Name, "ppp0");
  EXPECT_EQ(got.value[1].GetPrimaryIPv6(), "2001:db8::7");

  auto none = DiscoverFrom({all[0], all[2], all[3]});
  EXPECT_EQ(none.err.text(), "未发现有效的网络接口");
}

TEST(PrivateIPv4Test, FirstPrivateIPv4) {
  EXPECT_EQ(
      getPrivateIPv4(Iface(
          "eth0", "", {"2001:db8::1/64", "198.51.100.2/24", "::ffff:172.20.0.9/96", "10.0.0.1/8"})),
      "172.20.0.9");
  EXPECT_EQ(getPrivateIPv4(Iface("eth0", "", {"198.51.100.2/24", "fd00::1/64", "100.64.0.1/10"})),
            "");
}

// The loopback interface exists in every network namespace, up or not.
TEST(LinkLookupTest, FlagsByIndexAndName) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  const LinkLookup links = LinkLookup::Open();
  const auto flags = links.Flags(lo, "lo");
  ASSERT_TRUE(flags.err.ok()) << flags.err.text();
  EXPECT_NE(flags.value & IFF_LOOPBACK, 0u);
  EXPECT_TRUE(links.Flags(lo, "lo:7").err.ok());  // an address label on lo

  const std::string gone = "route ip+net: no such network interface";
  EXPECT_EQ(links.Flags(lo, "eth-renamed").err.text(), gone);
  EXPECT_EQ(links.Flags(lo, "l").err.text(), gone);
  EXPECT_EQ(links.Flags(lo, "lo0").err.text(), gone);
  EXPECT_EQ(links.Flags(0x7ffffff0, "lo").err.text(), gone);
}

// Every descriptor the process may have is taken (by the tasks' sockets, on a host with
// many interfaces): the lookup still answers, on the socket it opened before.
TEST(LinkLookupTest, AnswersWhenDescriptorsRunOut) {
  const LinkLookup links = LinkLookup::Open();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && held.size() < 256;) {
    held.push_back(fd);
  }
  const int lo = static_cast<int>(if_nametoindex("lo"));  // before: its socket fails too
  const auto flags = links.Flags(1, "lo");
  for (int fd : held) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(lo, 0);  // the descriptors really had run out
  EXPECT_TRUE(flags.err.ok()) << flags.err.text();
}

}  // namespace
}  // namespace kestrelix::core
