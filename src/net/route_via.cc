#include "net/route_via.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fd.h"

#ifndef RTM_F_FIB_MATCH
#define RTM_F_FIB_MATCH 0x2000  // linux/rtnetlink.h since 4.13
#endif

namespace kestrelix::net {
namespace {

// The one request a query's own socket sends.
constexpr std::uint32_t kRouteQuerySeq = 1;

struct Request {
  nlmsghdr nh;
  rtmsg rt;
  char attrs[64];  // RTA_DST, RTA_SRC and RTA_OIF: 3 x 8 bytes
};

void AddAttr(Request* req, unsigned short type, const void* data, unsigned short len) {
  auto* rta =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(req) + NLMSG_ALIGN(req->nh.nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  req->nh.nlmsg_len = NLMSG_ALIGN(req->nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

}  // namespace

RouteAnswer IPv4RouteVia(std::string_view device, const base::IP& dst,
                         const std::optional<base::IP>& src) {
  if (!dst.Is4() || device.empty() || device.size() >= IF_NAMESIZE) return RouteAnswer::kUnknown;
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return RouteAnswer::kUnknown;
  // The index by the socket at hand (any socket serves, netdevice(7)): no second one.
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, device.data(), device.size());
  if (::ioctl(fd.get(), SIOCGIFINDEX, &ifr) != 0) return RouteAnswer::kUnknown;
  const int oif = ifr.ifr_ifindex;

  Request req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.rt.rtm_family = AF_INET;
  req.rt.rtm_flags = RTM_F_FIB_MATCH;
  req.rt.rtm_dst_len = 32;
  AddAttr(&req, RTA_DST, dst.V4Bytes().data(), 4);
  if (src && src->Is4()) {
    req.rt.rtm_src_len = 32;
    AddAttr(&req, RTA_SRC, src->V4Bytes().data(), 4);
  }
  AddAttr(&req, RTA_OIF, &oif, sizeof oif);
  req.nh.nlmsg_seq = kRouteQuerySeq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return RouteAnswer::kUnknown;
  }
  // rtnetlink answers within the send, so the receive never waits (MSG_DONTWAIT): an
  // answer not queued by then is no answer. One reply of one route fits the buffer; a
  // longer one is cut (MSG_TRUNC is not asked for) and only its header is read. Only the
  // kernel's own reply counts: another process may send to this socket's port too.
  alignas(nlmsghdr) char buf[4096];
  sockaddr_nl from{};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  do {
    fromLen = sizeof from;
    n = ::recvfrom(fd.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                   &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
    return RouteAnswer::kUnknown;
  }
  return ReadRouteReply(std::span<const char>(buf, static_cast<std::size_t>(n)), kRouteQuerySeq);
}

RouteAnswer ReadRouteReply(std::span<const char> reply, std::uint32_t seq) {
  if (reply.size() < sizeof(nlmsghdr)) return RouteAnswer::kUnknown;
  nlmsghdr nh;
  std::memcpy(&nh, reply.data(), sizeof nh);
  // A reply to another request, or one whose length overstates what arrived, says nothing.
  if (nh.nlmsg_seq != seq || nh.nlmsg_len < sizeof(nlmsghdr) || nh.nlmsg_len > reply.size()) {
    return RouteAnswer::kUnknown;
  }
  if (nh.nlmsg_type == RTM_NEWROUTE) return RouteAnswer::kRoute;
  if (nh.nlmsg_type == NLMSG_ERROR && nh.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    nlmsgerr e;
    std::memcpy(&e, reply.data() + NLMSG_HDRLEN, sizeof e);
    const int err = -e.error;
    if (err == ENETUNREACH || err == EHOSTUNREACH) return RouteAnswer::kNoRoute;
  }
  return RouteAnswer::kUnknown;
}

}  // namespace kestrelix::net
