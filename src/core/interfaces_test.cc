#include "core/interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"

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

const char kIPoIB[] = "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:01:23:45";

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
      {"wan0", "00:00:00:00:00:00", true},  // all zeroes is still an address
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
      // kinds of real boxes that no name rule names
      {"vlan100", mac, true},
      {"bond0.100", mac, false},
      {"wwan0", "", false},  // a raw-IP modem has no link-layer address
      // IPoIB: 20 bytes, four of flags and queue pair, then the port GID. The default
      // subnet prefix fe80:0000:0000:0000 puts "00:00:00:00" into every such address; only
      // the whole text shows it (its first 8 bytes do not).
      {"ib0", kIPoIB, false},
      {"ib0", "80:00:02:08:fe:80:00:00", true},
      {"ib1", "80:00:00:48:20:01:0d:b8:00:01:00:02:00:02:c9:03:00:01:23:45", true},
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

// Every interface left out gets one DEBUG line naming the rule that decided; kept ones none.
TEST(DiscoverTest, LeftOutInterfacesSayWhyAtDebug) {
  std::vector<std::string> lines;
  base::log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  base::log::Setup(base::log::Level::kDebug);
  (void)DiscoverFrom({
      Iface("bond0", "52:54:00:12:34:50", {"10.0.0.1/24"}),
      Iface("lan0", "52:54:00:12:34:51", {"10.0.1.1/24"}),
      Iface("br-lan", "52:54:00:12:34:52", {"10.0.2.1/24"}),
      Iface("wg0", "", {"10.0.3.1/24"}),
      Iface("wan1", "", {"10.0.4.1/24"}),
      Iface("x0", "02:42:ac:11:00:02", {"10.0.5.1/24"}),
      Iface("eth1", "52:54:00:12:34:57", {"fe80::1/64"}),
      Iface("eth0", "52:54:00:12:34:56", {"10.0.0.5/24"}),
  });
  base::log::Setup(base::log::Level::kInfo);
  base::log::SetSinkForTest(nullptr);
  const std::vector<std::string> want = {
      "level=DEBUG msg=跳过网络接口 interface=bond0 rule=\"虚拟接口前缀 bond\"\n",
      "level=DEBUG msg=跳过网络接口 interface=lan0 rule=\"虚拟接口前缀 lan\"\n",
      "level=DEBUG msg=跳过网络接口 interface=br-lan rule=\"虚拟接口前缀 br-\"\n",
      "level=DEBUG msg=跳过网络接口 interface=wg0 rule=硬件地址缺失或不足6字节\n",
      "level=DEBUG msg=跳过网络接口 interface=wan1 rule=wan接口无硬件地址\n",
      "level=DEBUG msg=跳过网络接口 interface=x0 rule=\"本地管理的硬件地址 02:\"\n",
      "level=DEBUG msg=跳过网络接口 interface=eth1 rule=无可用地址\n",
  };
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].substr(lines[i].find("level=")), want[i]);
  }
}

// A netlink message laid out as the kernel writes one: header, fixed part, attributes,
// each padded to 4 bytes.
class Msg {
 public:
  template <class Fixed>
  Msg(std::uint16_t type, const Fixed& fixed) : bytes_(NLMSG_HDRLEN) {
    Append(&fixed, sizeof fixed);
    nlmsghdr h{};
    h.nlmsg_type = type;
    std::memcpy(bytes_.data(), &h, sizeof h);
  }
  Msg& Attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    Append(&a, sizeof a);
    Append(data, len);
    return *this;
  }
  Msg& Attr(std::uint16_t type, const std::vector<std::uint8_t>& data) {
    return Attr(type, data.data(), data.size());
  }
  Msg& Text(std::uint16_t type, const std::string& text) {
    return Attr(type, text.c_str(), text.size() + 1);
  }
  // Cuts the message's length, as if its last bytes were missing.
  Msg& Cut(std::size_t n) {
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  const nlmsghdr& hdr() {
    const auto len = static_cast<std::uint32_t>(bytes_.size());
    std::memcpy(bytes_.data(), &len, sizeof len);  // nlmsg_len comes first
    return *reinterpret_cast<const nlmsghdr*>(bytes_.data());
  }

 private:
  void Append(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + len);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }
  std::vector<std::uint8_t> bytes_;
};

Msg Link(int index, const std::string& name, unsigned flags = IFF_UP) {
  ifinfomsg ifi{};
  ifi.ifi_index = index;
  ifi.ifi_flags = flags;
  Msg m(RTM_NEWLINK, ifi);
  m.Text(IFLA_IFNAME, name);
  return m;
}

std::vector<std::uint8_t> Bytes(int family, const char* text) {
  std::vector<std::uint8_t> out(family == AF_INET ? 4 : 16);
  EXPECT_EQ(inet_pton(family, text, out.data()), 1) << text;
  return out;
}

// An address message as the kernel sends one: IFA_ADDRESS, IFA_LOCAL (IPv4 always, IPv6
// only with a peer) and, for IPv4, the label.
Msg Addr(int index, int family, int prefixLen, const char* local, const char* label = nullptr,
         const char* peer = nullptr) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<std::uint8_t>(family);
  ifa.ifa_prefixlen = static_cast<std::uint8_t>(prefixLen);
  ifa.ifa_index = static_cast<std::uint32_t>(index);
  Msg m(RTM_NEWADDR, ifa);
  m.Attr(IFA_ADDRESS, Bytes(family, peer != nullptr ? peer : local));
  if (family == AF_INET || peer != nullptr) m.Attr(IFA_LOCAL, Bytes(family, local));
  if (label != nullptr) m.Text(IFA_LABEL, label);
  return m;
}

// The kernel's messages become one record per link with all of its addresses and every
// byte of its hardware address.
TEST(LinkTableTest, RecordsFromKernelMessages) {
  const std::vector<std::uint8_t> ib = {0x80, 0x00, 0x02, 0x08, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x02, 0xc9, 0x03, 0x00, 0x01, 0x23, 0x45};
  const std::uint32_t mtu = 9000;
  const ifinfomsg noIndex{};
  std::vector<Msg> msgs;
  msgs.push_back(Link(1, "lo", IFF_UP | IFF_LOOPBACK).Attr(IFLA_ADDRESS, {0, 0, 0, 0, 0, 0}));
  msgs.push_back(Link(3, "eth9")
                     .Attr(IFLA_MTU, &mtu, sizeof mtu)
                     .Attr(IFLA_ADDRESS, {0x52, 0x54, 0x00, 0xAB, 0x0c, 0xef}));
  msgs.push_back(Link(7, "ib0").Attr(IFLA_ADDRESS, ib));
  msgs.push_back(Link(9, "wwan0", IFF_UP | IFF_POINTOPOINT));  // raw IP: no address
  msgs.push_back(Msg(RTM_NEWLINK, noIndex));
  msgs.push_back(Msg(RTM_NEWROUTE, noIndex));
  // IPv4 first, as the kernel dumps them; the labels name no interface.
  msgs.push_back(Addr(1, AF_INET, 8, "127.0.0.1", "lo"));
  msgs.push_back(Addr(3, AF_INET, 24, "10.9.0.1", "eth9"));
  msgs.push_back(Addr(3, AF_INET, 24, "10.9.0.2", "eth9:1"));
  msgs.push_back(Addr(9, AF_INET, 32, "10.64.0.2", "wwan0", "10.64.0.1"));  // the peer's
  msgs.push_back(Addr(3, AF_INET, 24, "10.9.0.3", "eth9:vip"));
  msgs.push_back(Addr(12, AF_INET, 24, "10.12.0.1", "gone0"));    // link not in the dump
  msgs.push_back(Addr(3, AF_INET6, 64, "2001:db8:3::4").Cut(4));  // address cut short
  msgs.push_back(Addr(7, AF_INET6, 64, "2001:db8:7::1"));
  msgs.push_back(Addr(3, AF_INET6, 96, "::ffff:198.51.100.1"));
  msgs.push_back(Addr(3, AF_INET6, 64, "fe80::5054:ff:feab:cef"));
  msgs.push_back(Addr(9, AF_INET6, 128, "2001:db8:9::2", nullptr, "2001:db8:9::1"));
  LinkTable table;
  for (Msg& m : msgs) table.Add(m.hdr());
  const std::vector<NetInterface> got = std::move(table).Take();

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "lo");
  EXPECT_EQ(got[0].hardwareAddr, "00:00:00:00:00:00");
  EXPECT_EQ(got[1].index, 3);
  EXPECT_EQ(got[1].name, "eth9");
  EXPECT_EQ(got[1].mtu, 9000);
  EXPECT_EQ(got[1].flags, unsigned{IFF_UP});
  EXPECT_EQ(got[1].hardwareAddr, "52:54:00:ab:0c:ef");
  EXPECT_EQ(got[1].addrs,
            (std::vector<std::string>{"10.9.0.1/24", "10.9.0.2/24", "10.9.0.3/24",
                                      "::ffff:198.51.100.1/96", "fe80::5054:ff:feab:cef/64"}));
  EXPECT_EQ(got[2].name, "ib0");
  EXPECT_EQ(got[2].hardwareAddr, kIPoIB);
  EXPECT_EQ(got[3].name, "wwan0");
  EXPECT_EQ(got[3].hardwareAddr, "");
  EXPECT_EQ(got[3].addrs, (std::vector<std::string>{"10.64.0.2/32", "2001:db8:9::2/128"}));
  EXPECT_EQ(got[3].peers, (std::vector<std::string>{"10.64.0.1/32", "2001:db8:9::1/128"}));
  EXPECT_TRUE(got[1].peers.empty());

  // Through the filter: eth9 once, its mapped address as IPv4; lo, ib0 (rule 9) and
  // wwan0 (rule 7) rejected.
  const auto found = DiscoverFrom(got);
  ASSERT_TRUE(found.err.ok()) << found.err.text();
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0].Name, "eth9");
  EXPECT_EQ(found.value[0].IPv4,
            (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.3", "198.51.100.1"}));
  EXPECT_TRUE(found.value[0].IPv6.empty());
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
