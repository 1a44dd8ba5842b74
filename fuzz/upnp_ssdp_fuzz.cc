// SSDP answers from the LAN: the bound search's LOCATION extraction, the host-wide
// search's answer parser, and the URL handling of whatever LOCATION they yield.
// Invariants: a LOCATION is never longer than its input nor has edge white space; a
// host as written is part of the URL text; a URL the probed link admits has a literal
// IPv4 host inside the link's subnet that is not the host's own address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "net/url.h"
#include "upnp/host_search.h"
#include "upnp/link.h"
#include "upnp/ssdp.h"
#include "upnp/upnp.h"

using namespace kestrelix::upnp;

namespace {

Link TestLink() {
  Link l;
  l.ifname = "eth0";
  l.local = kestrelix::base::IP::V4(192, 168, 1, 2);
  l.subnets = {{l.local, 24}};
  l.own = {l.local};
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string loc = parseLocation(in.substr(0, kCollectBuffer));
  if (loc.size() > in.size()) std::abort();
  if (!loc.empty() && (loc.front() == ' ' || loc.back() == ' ')) std::abort();

  auto ans = ParseSsdpAnswer(in.substr(0, kSearchAnswerBuffer));
  if (!ans.err && (ans.value.status < 0 || ans.value.status > 999)) std::abort();
  if (!ans.err) (void)ans.value.Header("LOCATION");

  for (const std::string& text : {loc, std::string(in)}) {
    const std::string host = kestrelix::net::HostAsWritten(text);
    if (text.find(host) == std::string::npos) std::abort();
    auto url = kestrelix::net::ParsePeerURL(text);
    if (!url.err) {
      (void)kestrelix::net::IsFetchableURL(url.value);
      (void)kestrelix::net::ResolveURL(url.value, "/ctl/IPConn");
      static const Link link = TestLink();
      if (link.Admits(url.value)) {
        const auto b = LiteralIPv4Host(url.value).V4Bytes();
        if (b[0] != 192 || b[1] != 168 || b[2] != 1 || b[3] == 2) std::abort();
      }
    }
  }
  return 0;
}
