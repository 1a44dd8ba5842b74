// Interface discovery: which of the host's interfaces a run looks at.
//
// The OS enumeration (the kernel's rtnetlink link and address dumps) sits behind
// EnumerateInterfaces; the filter and the address split are pure functions over its
// records, so they are tested with tables.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/ip.h"

namespace kestrelix::core {

// One interface (one link, by index) as the system lists it, with all its addresses,
// whatever label each address carries ("eth0:1" is an address label of eth0, not an
// interface).
struct NetInterface {
  int index = 0;
  std::string name;
  // Every byte of the link-layer address as lower-case hex pairs joined by ':' (6 bytes of
  // Ethernet give 17 characters, the 20 of IPoIB 59); empty when the link has none. An
  // all-zero address is an address ("00:00:00:00:00:00" of loopback).
  std::string hardwareAddr;
  // "address/prefix-length" in the kernel's order. An IPv4-mapped IPv6 address keeps its
  // IPv6 form ("::ffff:198.51.100.1/96"), so the text parses with its prefix length.
  std::vector<std::string> addrs;
  // Point-to-point peers ("address/prefix-length"): an address's IFA_ADDRESS where it
  // differs from its IFA_LOCAL.
  std::vector<std::string> peers;
  unsigned flags = 0;  // IFF_* bits
  int mtu = 0;
};

// One discovered interface.
struct InterfaceInfo {
  int Index = 0;
  std::string Name;
  std::vector<std::string> IPv4;  // dotted decimal, address order
  std::vector<std::string> IPv6;  // RFC 5952 text, address order

  std::string GetPrimaryIPv4() const { return IPv4.empty() ? std::string() : IPv4.front(); }
  std::string GetPrimaryIPv6() const { return IPv6.empty() ? std::string() : IPv6.front(); }
};

// All interfaces of the host, one record per link in the kernel's link order. Reads one
// link dump and one address dump over a netlink socket of its own, closed on return.
base::Result<std::vector<NetInterface>> EnumerateInterfaces();

// Builds the records of EnumerateInterfaces from the messages of the kernel's dumps
// (rtnetlink(7)): links first, then addresses. An address joins the link of its index
// (ifa_index), so labels never make records of their own; an address whose link was not
// in the link dump (it appeared or vanished between the two) is dropped. Messages that
// are not RTM_NEWLINK or RTM_NEWADDR, and attributes that do not fit in their message,
// are ignored.
class LinkTable {
 public:
  // `msg` is followed by the rest of its msg.nlmsg_len bytes.
  void Add(const nlmsghdr& msg);
  std::vector<NetInterface> Take() &&;

 private:
  std::vector<NetInterface> links_;
  std::map<int, std::size_t> byIndex_;  // index -> position in links_
};

// The current flags of one interface, looked up by its index: one run enumerates the
// links once, and each task then asks only for the up flag of its own. The lookup uses
// one socket opened before any task starts and kept for the run, so it never fails for
// lack of descriptors, whatever the tasks hold; it fails only when the interface is gone
// (or renamed: the steps address it by name). An address label ("eth0:1") is looked up
// as the interface that carries it.
//
// Thread-safety: Flags is safe for concurrent access (the ioctls keep no state on the
// socket).
class LinkLookup {
 public:
  // Opens the socket; when that fails, every Flags call gives the reason.
  static LinkLookup Open();

  // IFF_* bits of the interface with `index`, which must still be called `name`.
  base::Result<unsigned> Flags(int index, const std::string& name) const;

 private:
  LinkLookup(base::UniqueFd fd, base::Error openErr)
      : fd_(std::move(fd)), openErr_(std::move(openErr)) {}
  base::UniqueFd fd_;
  base::Error openErr_;
};

// The filter's decision and the rule that made it, in Chinese for the DEBUG line of an
// interface left out ("虚拟接口前缀 bond", "本地管理的硬件地址 02:", ...).
struct FilterVerdict {
  bool accepted;
  std::string rule;
};
FilterVerdict classifyInterface(const NetInterface& iface);
bool isPhysicalOrPPPoEInterface(const NetInterface& iface);

struct InterfaceIPs {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};
InterfaceIPs getInterfaceIPs(const NetInterface& iface);

// Discovery over a given enumeration (the testable core of DiscoverInterfaces).
base::Result<std::vector<InterfaceInfo>> DiscoverFrom(const std::vector<NetInterface>& all);
base::Result<std::vector<InterfaceInfo>> DiscoverInterfaces();

// The interface's first private IPv4 address (10/8, 172.16/12, 192.168/16), dotted
// decimal, or empty.
std::string getPrivateIPv4(const NetInterface& netIface);

}  // namespace kestrelix::core
