// Interface discovery: which of the host's interfaces a run looks at.
//
// The OS enumeration (getifaddrs, which reads the kernel's netlink dumps) sits behind
// EnumerateInterfaces; the filter and the address split are pure functions over its
// records, so they are tested with tables.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace kestrelix::core {

// One interface as the system lists it.
struct NetInterface {
  int index = 0;
  std::string name;
  std::string hardwareAddr;         // "aa:bb:cc:dd:ee:ff", empty when none
  std::vector<std::string> addrs;   // CIDR texts in the kernel's order
  unsigned flags = 0;               // IFF_* bits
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

// All interfaces of the host, in the system's order.
base::Result<std::vector<NetInterface>> EnumerateInterfaces();
// One interface by name with its current flags and addresses.
base::Result<NetInterface> InterfaceByName(const std::string& name);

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
