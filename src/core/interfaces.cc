#include "core/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "base/strings.h"
#include "net/if_addrs.h"

namespace kestrelix::core {
namespace {

// Names of virtual, container, tunnel and bridge interfaces.
constexpr const char* kVirtualPrefixes[] = {
    "docker", "br-",     "veth", "virbr",  "vmnet",  "vbox",  "tun",     "tap",
    "kube",   "flannel", "cni",  "calico", "weave",  "vxlan", "overlay", "dummy",
    "bond",   "sit0",    "teql", "gre",    "erspan", "ip6",   "ip_vti",  "lan"};
// Names of wired and wireless adapters.
constexpr const char* kPhysicalPrefixes[] = {"eth",  "en",  "em",  "eno",  "enp", "ens", "enx",
                                             "wlan", "wlp", "wlx", "wifi", "wlo", "wls", "usb",
                                             "ath",  "iwl", "rt",  "rtl",  "mt"};

constexpr std::size_t kMACTextLen = 17;  // six bytes as "aa:bb:cc:dd:ee:ff"

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string HardwareText(const unsigned char* addr, int len) {
  std::string out;
  char buf[4];
  for (int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", addr[i]);
    if (i > 0) out += ':';
    out += buf;
  }
  return out;
}

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* b;
  int n;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (int i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

base::Result<std::vector<NetInterface>> EnumerateInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return {{}, base::Error::New("route ip+net: " + base::ErrnoText(errno))};
  }
  net::IfaddrsPtr list(raw);
  // getifaddrs lists every link first (AF_PACKET, in the kernel's link order), then the
  // addresses in the kernel's address order (IPv4 before IPv6).
  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> by_name;
  auto entry = [&](const char* name) -> NetInterface& {
    auto it = by_name.find(name);
    if (it != by_name.end()) return out[it->second];
    NetInterface ni;
    ni.name = name;
    ni.index = static_cast<int>(if_nametoindex(name));
    by_name.emplace(name, out.size());
    out.push_back(std::move(ni));
    return out.back();
  };
  for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& ni = entry(a->ifa_name);
    ni.flags = a->ifa_flags;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      ni.index = ll->sll_ifindex;
      // An all-zero address of a link without a real one (loopback, some tunnels) still
      // counts as an address here: the filter decides by its text.
      ni.hardwareAddr = HardwareText(ll->sll_addr, std::min<int>(ll->sll_halen, 8));
      continue;
    }
    const auto ip = base::FromSockaddr(a->ifa_addr);
    const int len = PrefixLen(a->ifa_netmask);
    if (!ip || len < 0) continue;
    ni.addrs.push_back(ip->String() + "/" + std::to_string(len));
  }
  return {std::move(out), {}};
}

namespace {

const char kNoSuchInterface[] = "route ip+net: no such network interface";

base::Error LookupError(int err) {
  if (err == ENODEV || err == ENXIO) return base::Error::New(kNoSuchInterface);
  return base::Error::New("route ip+net: " + base::ErrnoText(err));
}

}  // namespace

LinkLookup LinkLookup::Open() {
  // Any socket serves for the interface ioctls; try the families a kernel may lack.
  int last = 0;
  for (const int family : {AF_UNIX, AF_INET, AF_INET6}) {
    base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.valid()) return LinkLookup(std::move(fd), {});
    last = errno;
  }
  return LinkLookup({}, LookupError(last));
}

base::Result<unsigned> LinkLookup::Flags(int index, const std::string& name) const {
  if (!fd_.valid()) return {0, openErr_};
  ifreq req{};
  req.ifr_ifindex = index;
  if (::ioctl(fd_.get(), SIOCGIFNAME, &req) != 0) return {0, LookupError(errno)};
  req.ifr_name[IFNAMSIZ - 1] = '\0';
  const std::string_view current = req.ifr_name;
  const std::string_view wanted = name;
  const bool same = wanted == current ||
                    (wanted.size() > current.size() &&
                     wanted.substr(0, current.size()) == current && wanted[current.size()] == ':');
  if (!same) return {0, base::Error::New(kNoSuchInterface)};
  if (::ioctl(fd_.get(), SIOCGIFFLAGS, &req) != 0) return {0, LookupError(errno)};
  return {static_cast<unsigned short>(req.ifr_flags), {}};
}

bool isPhysicalOrPPPoEInterface(const NetInterface& iface) {
  std::string name = iface.name;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (HasPrefix(name, "lo")) return false;
  for (const char* p : kVirtualPrefixes) {
    if (HasPrefix(name, p)) return false;
  }
  if (HasPrefix(name, "ppp")) return true;
  if (HasPrefix(name, "wan")) return !iface.hardwareAddr.empty();
  for (const char* p : kPhysicalPrefixes) {
    if (HasPrefix(name, p)) return true;
  }
  if (name.find("wlan") != std::string::npos && name.size() <= 6) return true;
  const std::string& mac = iface.hardwareAddr;
  if (mac.size() < kMACTextLen) return false;
  if (HasPrefix(mac, "02:") || HasPrefix(mac, "fe:")) return false;  // locally administered
  if (mac.find("00:00:00:00") != std::string::npos) return false;
  return true;
}

InterfaceIPs getInterfaceIPs(const NetInterface& iface) {
  InterfaceIPs out;
  for (const auto& text : iface.addrs) {
    const auto cidr = base::ParseCIDR(text);
    if (!cidr) continue;
    const base::IP& ip = cidr->ip;
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    (ip.Is4() ? out.ipv4 : out.ipv6).push_back(ip.String());
  }
  return out;
}

base::Result<std::vector<InterfaceInfo>> DiscoverFrom(const std::vector<NetInterface>& all) {
  std::vector<InterfaceInfo> out;
  for (const auto& ni : all) {
    if (!isPhysicalOrPPPoEInterface(ni)) continue;
    auto ips = getInterfaceIPs(ni);
    if (ips.ipv4.empty() && ips.ipv6.empty()) continue;
    out.push_back(InterfaceInfo{ni.index, ni.name, std::move(ips.ipv4), std::move(ips.ipv6)});
  }
  if (out.empty()) return {{}, base::Error::New("未发现有效的网络接口")};
  return {std::move(out), {}};
}

base::Result<std::vector<InterfaceInfo>> DiscoverInterfaces() {
  auto all = EnumerateInterfaces();
  if (all.err) return {{}, base::Wrap("获取网络接口失败", all.err)};
  return DiscoverFrom(all.value);
}

std::string getPrivateIPv4(const NetInterface& netIface) {
  for (const auto& text : netIface.addrs) {
    const auto cidr = base::ParseCIDR(text);
    if (!cidr || !cidr->ip.Is4() || !cidr->ip.IsPrivate()) continue;
    return cidr->ip.String();
  }
  return "";
}

}  // namespace kestrelix::core
