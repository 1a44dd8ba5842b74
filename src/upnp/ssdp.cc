#include "upnp/ssdp.h"

#include "base/strings.h"

namespace kestrelix::upnp {
namespace {

// White space around a LOCATION value of the bound search: the C locale's isspace set (a
// bare LF may end up at the edge of a CRLF-split line).
constexpr std::string_view kSpace = " \t\n\r\v\f";

}  // namespace

base::IP SsdpGroup() {
  static const base::IP group = *base::IP::Parse(std::string(kSsdpGroupText));
  return group;
}

std::string BuildSearchRequest(std::string_view st, int mx) {
  std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: ";
  r += kSsdpGroupText;
  r += ":" + std::to_string(kSsdpPort) + "\r\nMAN: \"ssdp:discover\"\r\n";
  r += "MX: " + std::to_string(mx) + "\r\nST: ";
  r += st;
  r += "\r\n\r\n";
  return r;
}

base::Error SendSearch(const net::UdpSocket& sock, std::string_view request) {
  return sock.SendTo(request, SsdpGroup(), kSsdpPort);
}

bool SsdpLines::Next(std::string_view* line) {
  if (done_) return false;
  const std::size_t end = ends_ == LineEnds::kCrlf ? rest_.find("\r\n") : rest_.find('\n');
  *line = rest_.substr(0, end);
  if (end == std::string_view::npos) {
    done_ = true;
    rest_ = {};
  } else {
    rest_.remove_prefix(end + (ends_ == LineEnds::kCrlf ? 2 : 1));
  }
  if (ends_ == LineEnds::kCrlfOrLf && !line->empty() && line->back() == '\r') {
    line->remove_suffix(1);
  }
  // An empty remainder after a line end holds no further line.
  if (rest_.empty()) done_ = true;
  return true;
}

std::string parseLocation(std::string_view datagram) {
  SsdpLines lines(datagram, LineEnds::kCrlf);
  // Bounded by the datagram, which the reader has cut to its buffer.
  for (std::string_view line; lines.Next(&line);) {
    if (base::HasPrefixFoldASCII(line, "LOCATION:")) {
      return std::string(base::Trim(line.substr(line.find(':') + 1), kSpace));
    }
  }
  return {};
}

std::string SsdpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

// "HTTP/1.1 200 OK" -> 200.
base::Result<int> StatusOf(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return {{}, base::Error::New("malformed status line")};
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) {
    return {{}, base::Error::New("malformed status line")};
  }
  const std::string_view code = line.substr(sp + 1, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return {{}, base::Error::New("malformed status code")};
  }
  if (line.size() > sp + 4 && line[sp + 4] != ' ') {
    return {{}, base::Error::New("malformed status code")};
  }
  return {(code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'), {}};
}

}  // namespace

base::Result<SsdpAnswer> ParseSsdpAnswer(std::string_view datagram) {
  SsdpLines lines(datagram, LineEnds::kCrlfOrLf);
  std::string_view line;
  if (datagram.empty() || !lines.Next(&line)) return {{}, base::Error::New("empty answer")};
  SsdpAnswer out;
  auto status = StatusOf(line);
  if (status.err) return {{}, status.err};
  out.status = status.value;
  // Bounded by the datagram, which the reader has cut to its buffer.
  while (lines.Next(&line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty()) {
      return {{}, base::Error::New("malformed header line")};
    }
    for (char c : name) {
      if (!base::IsTokenChar(c)) return {{}, base::Error::New("malformed header name")};
    }
    out.headers.emplace_back(std::string(name),
                             std::string(base::Trim(line.substr(colon + 1), base::kBlanks)));
  }
  return {std::move(out), {}};
}

}  // namespace kestrelix::upnp
