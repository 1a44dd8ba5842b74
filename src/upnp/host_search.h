// The host-wide SSDP search for one search target (UDA 1.1 section 1.3.2).
//
// One socket per IPv4 address of every interface that is up, multicast-capable and not
// loopback, each sending from its own interface. Every socket sends the M-SEARCH three
// times, 5 ms apart (UDP is unreliable; UDA recommends repeating), then all sockets are
// read until the window, counted from the start, has passed, or until kMaxSearchAnswers
// answers count (nothing after them would be used).
//
// An answer counts only when its LOCATION host is a literal IPv4 address inside the
// subnet of the address whose socket received it: the search reaches every link on
// purpose, but each gateway is then spoken to only through the link it answered on.
//
// Thread-safety: each call owns its sockets; concurrent searches share nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "upnp/link.h"

namespace kestrelix::upnp {

inline constexpr std::chrono::milliseconds kSearchWindow{2000};
inline constexpr int kSearchSends = 3;
inline constexpr std::chrono::milliseconds kSearchSendGap{5};
inline constexpr std::size_t kSearchAnswerBuffer = 2048;  // bytes; longer answers are cut
// Distinct answers (by LOCATION text) kept from one search.
inline constexpr std::size_t kMaxSearchAnswers = 8;

struct SearchAnswer {
  std::string location;  // absolute, in net::ParsePeerURL's normal form, admitted by `via`
  std::string usn;
  Link via;  // the link of the socket that received it
};

// The M-SEARCH text for `st` with the given MX (seconds).
std::string BuildSearchRequest(std::string_view st, int mx);

// Answers with status 200, ST equal to `st` and a LOCATION that parses as an absolute
// URL on the receiving link, in arrival order, each LOCATION text once, at most
// kMaxSearchAnswers. Answers passed over are summed up in one log line at the end. A
// failure to open a socket, to send, or a read error on any address fails the search.
[[nodiscard]] base::Result<std::vector<SearchAnswer>> SearchHostWide(
    std::string_view st, std::chrono::milliseconds window = kSearchWindow);

}  // namespace kestrelix::upnp
