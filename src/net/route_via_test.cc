#include "net/route_via.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrelix::net {
namespace {

// A reply of `type` numbered `seq`, its header claiming `len` bytes (0: its true length),
// carrying the error `err` when it is an error message.
std::vector<char> Reply(std::uint16_t type, std::uint32_t seq, int err = 0, std::uint32_t len = 0) {
  std::vector<char> out(NLMSG_LENGTH(sizeof(nlmsgerr)));
  nlmsghdr nh{};
  nh.nlmsg_len = len != 0 ? len : static_cast<std::uint32_t>(out.size());
  nh.nlmsg_type = type;
  nh.nlmsg_seq = seq;
  std::memcpy(out.data(), &nh, sizeof nh);
  nlmsgerr e{};
  e.error = -err;
  std::memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof e);
  return out;
}

// Only the kernel's answer to this query, read whole, decides; every odd reply is no
// answer, which callers take for a route.
TEST(ReadRouteReply, Table) {
  const std::uint32_t seq = 7;
  const std::vector<char> route = Reply(RTM_NEWROUTE, seq);
  constexpr std::size_t kAll = SIZE_MAX;
  struct Case {
    const char* name;
    std::vector<char> reply;
    std::size_t cut;  // bytes that arrived
    RouteAnswer want;
  } cases[] = {
      {"route", route, kAll, RouteAnswer::kRoute},
      {"network unreachable", Reply(NLMSG_ERROR, seq, ENETUNREACH), kAll, RouteAnswer::kNoRoute},
      {"host unreachable", Reply(NLMSG_ERROR, seq, EHOSTUNREACH), kAll, RouteAnswer::kNoRoute},
      {"another error", Reply(NLMSG_ERROR, seq, ENODEV), kAll, RouteAnswer::kUnknown},
      {"acknowledgement", Reply(NLMSG_ERROR, seq, 0), kAll, RouteAnswer::kUnknown},
      {"another query's answer", Reply(NLMSG_ERROR, seq + 1, ENETUNREACH), kAll,
       RouteAnswer::kUnknown},
      {"end of a dump", Reply(NLMSG_DONE, seq), kAll, RouteAnswer::kUnknown},
      {"header cut short", route, sizeof(nlmsghdr) - 1, RouteAnswer::kUnknown},
      {"empty", route, 0, RouteAnswer::kUnknown},
      {"error without its body", Reply(NLMSG_ERROR, seq, ENETUNREACH, NLMSG_HDRLEN), kAll,
       RouteAnswer::kUnknown},
      {"error cut short", Reply(NLMSG_ERROR, seq, ENETUNREACH), NLMSG_HDRLEN + 2,
       RouteAnswer::kUnknown},
      {"length past the reply", Reply(RTM_NEWROUTE, seq, 0, 4096), kAll, RouteAnswer::kUnknown},
      {"length below a header", Reply(RTM_NEWROUTE, seq, 0, 4), kAll, RouteAnswer::kUnknown},
  };
  for (const Case& c : cases) {
    const std::size_t size = std::min(c.cut, c.reply.size());
    EXPECT_EQ(ReadRouteReply(std::span<const char>(c.reply.data(), size), seq), c.want) << c.name;
  }
}

// The live query on loopback: the kernel's route to itself, and no answer for a link
// that does not exist or a name no link may have.
TEST(IPv4RouteVia, AsksTheKernel) {
  const auto lo = base::IP::V4(127, 0, 0, 1);
  EXPECT_EQ(IPv4RouteVia("lo", lo, std::nullopt), RouteAnswer::kRoute);
  EXPECT_EQ(IPv4RouteVia("kr-none0", lo, std::nullopt), RouteAnswer::kUnknown);
  EXPECT_EQ(IPv4RouteVia("an-overlong-link-name", lo, std::nullopt), RouteAnswer::kUnknown);
  EXPECT_EQ(IPv4RouteVia("", lo, std::nullopt), RouteAnswer::kUnknown);
}

}  // namespace
}  // namespace kestrelix::net
