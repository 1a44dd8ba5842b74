// SSDP search on the wire (UDA 1.1 section 1.3): the multicast group, the M-SEARCH text, the
// send, and the reading of answers. Both searches use it: the bound search of one interface
// (upnp.h) and the host-wide search (host_search.h).
//
// Line ends. The two searches read answers by two rules, each stated here once:
// - LineEnds::kCrlf, the bound search (parseLocation): a line ends at CRLF only, as UDA 1.1
//   and RFC 9112 section 2.1 write it; a bare LF stays inside the line. The probe's LOCATION
//   has always been read this way, and its gateway and enablement in the document follow
//   from it, so it stays: an answer whose lines end in bare LFs yields no LOCATION there.
// - LineEnds::kCrlfOrLf, the host-wide search (ParseSsdpAnswer): a line ends at CRLF or at a
//   bare LF, the leniency RFC 9112 section 2.2 allows a recipient. That search checks the
//   status and ST of every answer and finds the external address through any gateway that
//   answers; a gateway's sloppy line ends must not hide it.
//
// Thread-safety: plain values and pure functions; a send is one sendto(2).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "net/udp_socket.h"

namespace kestrelix::upnp {

// SSDP multicast group and port (UDA 1.1 section 1.1.2).
inline constexpr std::string_view kSsdpGroupText = "239.255.255.250";
inline constexpr int kSsdpPort = 1900;
base::IP SsdpGroup();

// The M-SEARCH text for search target `st` with the given MX (seconds).
std::string BuildSearchRequest(std::string_view st, int mx);

// Sends `request` once, as one datagram, from `sock` to the SSDP group; the platform's
// error unchanged.
[[nodiscard]] base::Error SendSearch(const net::UdpSocket& sock, std::string_view request);

enum class LineEnds {
  kCrlf,      // CRLF only; a bare LF stays inside the line
  kCrlfOrLf,  // CRLF or a bare LF
};

// The lines of `text` split by `ends`, one at a time, without their line ends. A text that
// does not end in a line end has a last line all the same.
class SsdpLines {
 public:
  SsdpLines(std::string_view text, LineEnds ends) : rest_(text), ends_(ends) {}
  // The next line; false once the text is used up.
  bool Next(std::string_view* line);

 private:
  std::string_view rest_;
  LineEnds ends_;
  bool done_ = false;
};

// The bound search's reading of one answer (LineEnds::kCrlf): the value of the first line
// whose name, before its first ':', is LOCATION regardless of case ("LOCATION :" is not),
// with white space around it removed. The first such line decides, even when its value is
// empty. Empty when no line matches. Neither the status line nor any other header is
// looked at.
std::string parseLocation(std::string_view datagram);

struct SsdpAnswer {
  int status = 0;
  // Header fields in arrival order, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (compared without regard to case); empty if absent.
  std::string Header(std::string_view name) const;
};

// The host-wide search's reading of one answer (LineEnds::kCrlfOrLf): "HTTP/1.x NNN reason"
// and the header lines up to the empty line. A bad status line or a header line without a
// name is an error.
[[nodiscard]] base::Result<SsdpAnswer> ParseSsdpAnswer(std::string_view datagram);

}  // namespace kestrelix::upnp
