#include "core/interfaces.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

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

// The kernel answers a dump request at once; the limit only keeps a run from hanging on a
// kernel that never ends its dump.
constexpr timeval kDumpRecvTimeout = {5, 0};
// A dump that the link or address table changed under is flagged NLM_F_DUMP_INTR and may
// miss or repeat entries; it is read again, this many times in all, and the last one is
// used as it is.
constexpr int kDumpAttempts = 3;

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string HardwareText(const unsigned char* addr, std::size_t len) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", addr[i]);
    if (i > 0) out += ':';
    out += buf;
  }
  return out;
}

// Calls fn(type, payload, payload length) for each rtnetlink attribute after the fixed
// header (`fixed` bytes) of `msg`, in order, up to the first that does not fit in
// msg.nlmsg_len. Bounded by the message length: each turn moves on by at least one
// attribute header.
template <class Fn>
void ForEachAttr(const nlmsghdr& msg, std::size_t fixed, Fn fn) {
  const auto* base = reinterpret_cast<const unsigned char*>(&msg);
  const std::size_t end = msg.nlmsg_len;
  for (std::size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(fixed); off + sizeof(rtattr) <= end;) {
    rtattr a;
    std::memcpy(&a, base + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > end - off) return;
    fn(static_cast<unsigned>(a.rta_type & NLA_TYPE_MASK), base + off + RTA_LENGTH(0),
       static_cast<std::size_t>(a.rta_len - RTA_LENGTH(0)));
    off += RTA_ALIGN(a.rta_len);
  }
}

// The fixed header of a message, when the message is long enough to hold one.
template <class Header>
bool ReadHeader(const nlmsghdr& msg, Header* out) {
  if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return false;
  std::memcpy(out, reinterpret_cast<const unsigned char*>(&msg) + NLMSG_HDRLEN, sizeof(Header));
  return true;
}

// "address/prefix-length" of an address attribute; empty when its size does not match
// the family.
std::string CIDRText(int family, const unsigned char* data, std::size_t len, int prefixLen) {
  std::string ip;
  if (family == AF_INET && len == 4) {
    ip = base::IP::FromV4Bytes(data).String();
  } else if (family == AF_INET6 && len == 16) {
    const base::IP v6 = base::IP::FromV6Bytes(data);
    // An IPv4-mapped address counts as IPv4 and prints dotted, but its prefix length
    // counts 128 bits: keep the IPv6 form so "::ffff:a.b.c.d/96" parses back.
    ip = v6.Is4() ? "::ffff:" + v6.String() : v6.String();
  } else {
    return "";
  }
  return ip + "/" + std::to_string(prefixLen);
}

base::Error EnumerationError(int err) {
  return base::Error::New("route ip+net: " + base::ErrnoText(err));
}

// Sends one dump request of `type` (RTM_GETLINK or RTM_GETADDR) and hands every answer to
// `table`. Sets *interrupted when the kernel flags the dump as inconsistent.
base::Error Dump(int fd, std::uint16_t type, std::uint32_t seq, LinkTable* table,
                 bool* interrupted) {
  struct {
    nlmsghdr hdr;
    ifinfomsg body;  // the larger of the two request headers; an ifaddrmsg is its prefix
  } req{};
  const std::size_t bodyLen = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg);
  req.hdr.nlmsg_len = NLMSG_LENGTH(bodyLen);
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = seq;
  req.body.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return EnumerationError(errno);
  }

  std::vector<unsigned char> buf(32768);  // the kernel's usual dump batch
  // Bounded by the kernel's tables: the kernel ends every dump with NLMSG_DONE or an
  // error, each receive waits at most kDumpRecvTimeout, and the whole dump at most twice
  // that (messages from others than the kernel do not keep it going).
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2 * kDumpRecvTimeout.tv_sec);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return EnumerationError(ETIMEDOUT);
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Peek first: a batch bigger than the buffer would be cut, so the buffer grows to it.
    const ssize_t size = ::recvmsg(fd, &mh, MSG_PEEK | MSG_TRUNC);
    if (size < 0) {
      if (errno == EINTR) continue;
      return EnumerationError(errno);
    }
    if (static_cast<std::size_t>(size) > buf.size()) {
      buf.resize(static_cast<std::size_t>(size));
      continue;
    }
    mh.msg_namelen = sizeof from;
    const ssize_t got = ::recvmsg(fd, &mh, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return EnumerationError(errno);
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps
    std::size_t left = static_cast<std::size_t>(got);
    for (const unsigned char* p = buf.data(); left >= sizeof(nlmsghdr);) {
      nlmsghdr h;
      std::memcpy(&h, p, sizeof h);
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) break;
      if (h.nlmsg_seq == seq) {
        if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) *interrupted = true;
        if (h.nlmsg_type == NLMSG_DONE) {
          // A dump that failed part-way says so in NLMSG_DONE's payload (a negative errno);
          // its table would be cut short.
          int error = 0;
          if (ReadHeader(*reinterpret_cast<const nlmsghdr*>(p), &error) && error < 0) {
            return EnumerationError(-error);
          }
          return {};
        }
        if (h.nlmsg_type == NLMSG_ERROR) {
          int error = 0;  // the first field of struct nlmsgerr: 0 or a negative errno
          if (!ReadHeader(*reinterpret_cast<const nlmsghdr*>(p), &error)) {
            return EnumerationError(EPROTO);
          }
          return error == 0 ? base::Error() : EnumerationError(-error);
        }
        table->Add(*reinterpret_cast<const nlmsghdr*>(p));
      }
      const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
  }
}

}  // namespace

void LinkTable::Add(const nlmsghdr& msg) {
  if (msg.nlmsg_type == RTM_NEWLINK) {
    ifinfomsg ifi{};
    if (!ReadHeader(msg, &ifi) || ifi.ifi_index <= 0) return;
    NetInterface link;
    link.index = ifi.ifi_index;
    link.flags = ifi.ifi_flags;
    ForEachAttr(msg, sizeof ifi, [&](unsigned type, const unsigned char* data, std::size_t len) {
      if (type == IFLA_IFNAME) {
        link.name.assign(reinterpret_cast<const char*>(data),
                         ::strnlen(reinterpret_cast<const char*>(data), len));
      } else if (type == IFLA_ADDRESS) {
        link.hardwareAddr = HardwareText(data, len);
      } else if (type == IFLA_MTU && len == sizeof(std::uint32_t)) {
        std::uint32_t mtu;
        std::memcpy(&mtu, data, sizeof mtu);
        link.mtu = static_cast<int>(mtu);
      }
    });
    const auto [it, fresh] = byIndex_.emplace(link.index, links_.size());
    if (fresh) {
      links_.push_back(std::move(link));
    } else {
      links_[it->second] = std::move(link);  // a repeated index: the newer state wins
    }
    return;
  }
  if (msg.nlmsg_type == RTM_NEWADDR) {
    ifaddrmsg ifa{};
    if (!ReadHeader(msg, &ifa)) return;
    const auto it = byIndex_.find(static_cast<int>(ifa.ifa_index));
    if (it == byIndex_.end()) return;
    // IFA_LOCAL is the interface's own address; on a point-to-point link IFA_ADDRESS is
    // the peer's (rtnetlink(7)), otherwise the two are equal.
    std::string local;
    std::string address;
    ForEachAttr(msg, sizeof ifa, [&](unsigned type, const unsigned char* data, std::size_t len) {
      if (type == IFA_LOCAL) local = CIDRText(ifa.ifa_family, data, len, ifa.ifa_prefixlen);
      if (type == IFA_ADDRESS) address = CIDRText(ifa.ifa_family, data, len, ifa.ifa_prefixlen);
    });
    NetInterface& link = links_[it->second];
    if (!local.empty() && !address.empty() && address != local) link.peers.push_back(address);
    std::string& text = local.empty() ? address : local;
    if (!text.empty()) link.addrs.push_back(std::move(text));
  }
}

std::vector<NetInterface> LinkTable::Take() && { return std::move(links_); }

base::Result<std::vector<NetInterface>> EnumerateInterfaces() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return {{}, EnumerationError(errno)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kDumpRecvTimeout, sizeof kDumpRecvTimeout) !=
      0) {
    return {{}, EnumerationError(errno)};
  }
  std::uint32_t seq = 0;
  std::vector<NetInterface> links;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    LinkTable table;
    bool interrupted = false;
    for (const std::uint16_t type : {RTM_GETLINK, RTM_GETADDR}) {
      if (auto err = Dump(fd.get(), type, ++seq, &table, &interrupted)) return {{}, err};
    }
    links = std::move(table).Take();
    if (!interrupted) break;
  }
  return {std::move(links), {}};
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

FilterVerdict classifyInterface(const NetInterface& iface) {
  std::string name = iface.name;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto reject = [](std::string rule) { return FilterVerdict{false, std::move(rule)}; };
  const auto accept = [](std::string rule) { return FilterVerdict{true, std::move(rule)}; };
  if (HasPrefix(name, "lo")) return reject("回环接口前缀 lo");
  for (const char* p : kVirtualPrefixes) {
    if (HasPrefix(name, p)) return reject(std::string("虚拟接口前缀 ") + p);
  }
  if (HasPrefix(name, "ppp")) return accept("PPPoE前缀 ppp");
  if (HasPrefix(name, "wan")) {
    return iface.hardwareAddr.empty() ? reject("wan接口无硬件地址") : accept("wan接口有硬件地址");
  }
  for (const char* p : kPhysicalPrefixes) {
    if (HasPrefix(name, p)) return accept(std::string("物理接口前缀 ") + p);
  }
  if (name.find("wlan") != std::string::npos && name.size() <= 6) return accept("名称含wlan");
  const std::string& mac = iface.hardwareAddr;
  if (mac.size() < kMACTextLen) return reject("硬件地址缺失或不足6字节");
  if (HasPrefix(mac, "02:") || HasPrefix(mac, "fe:")) {  // locally administered
    return reject("本地管理的硬件地址 " + mac.substr(0, 3));
  }
  if (mac.find("00:00:00:00") != std::string::npos) return reject("硬件地址含00:00:00:00");
  return accept("全局硬件地址");
}

bool isPhysicalOrPPPoEInterface(const NetInterface& iface) {
  return classifyInterface(iface).accepted;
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
  // Bounded by the enumeration, which the kernel made. Each interface left out says why at
  // DEBUG, so a link missing from the document can be explained without reading the code.
  for (const auto& ni : all) {
    const FilterVerdict verdict = classifyInterface(ni);
    if (!verdict.accepted) {
      base::log::Debug("跳过网络接口", {{"interface", ni.name}, {"rule", verdict.rule}});
      continue;
    }
    auto ips = getInterfaceIPs(ni);
    if (ips.ipv4.empty() && ips.ipv6.empty()) {
      base::log::Debug("跳过网络接口", {{"interface", ni.name}, {"rule", "无可用地址"}});
      continue;
    }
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
