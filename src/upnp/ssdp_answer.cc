/*
 * Turns one search answer into a status and a list of headers. ParseSsdpAnswer cuts lines off the
 * front of its view `d`: the first must be a status line, the others are headers until an empty
 * line or the end of the data, and one bad line rejects the whole answer.
 */
#include "upnp/ssdp_answer.h"

#include "base/strings.h"

namespace kestrelix::upnp {

std::string SsdpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

base::Result<SsdpAnswer> ParseSsdpAnswer(std::string_view d) {
  SsdpAnswer out;
  bool first = true;
  while (!d.empty()) {
    const std::size_t nl = d.find('\n');
    std::string_view line = d.substr(0, nl);
    d = nl == std::string_view::npos ? std::string_view() : d.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK"
      if (line.substr(0, 5) != "HTTP/") return {{}, base::Error::New("malformed status line")};
      const std::size_t sp = line.find(' ');
      // Ensures that three characters follow the space, so the code can be indexed below.
      if (sp == std::string_view::npos || line.size() < sp + 4) {
        return {{}, base::Error::New("malformed status line")};
      }
      const std::string_view code = line.substr(sp + 1, 3);
      for (char c : code) {
        if (c < '0' || c > '9') return {{}, base::Error::New("malformed status code")};
      }
      // The code must end after three digits: in "HTTP/1.1 2000 OK" the space is at 8 and position
      // 12 holds a 0, so it is refused.
      if (line.size() > sp + 4 && line[sp + 4] != ' ') {
        return {{}, base::Error::New("malformed status code")};
      }
      out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      continue;
    }
    if (line.empty()) break;  // end of the header block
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
  // Still set only when the input was empty, as the loop then never ran.
  if (first) return {{}, base::Error::New("empty answer")};
  return {std::move(out), {}};
}

}  // namespace kestrelix::upnp
