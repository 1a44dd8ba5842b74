/*
 * Splits a request URL into scheme, host, port and target, and puts such a URL back together as
 * text. ParseURL rejects control characters and spaces first, then takes the scheme, drops the
 * fragment and passes the authority to SplitHostPort, the one place where host and port are
 * judged. CheckHostPort runs the same routine on a bare setting, so both accept the same hosts.
 * Failures travel as reason texts, with an empty string for success, and become base::Error only
 * in the two public functions. No state is shared between calls.
 */
#include "geolocation/url.h"

#include <charconv>

#include "base/ip.h"

namespace kestrelix::geolocation {
namespace {

// The first character must be a letter; digits, '+', '-' and '.' may only follow.
bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// RFC 3986 section 3.2.2 reg-name without percent-encoding and sub-delims: enough for DNS
// names and dotted IPv4, and nothing that could end the authority.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and be taken for
    // control characters. With the cast they pass through unchanged, so UTF-8 text stays readable,
    // while a newline becomes \x0a.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// The reason text, or empty on success.
std::string SplitHostPort(std::string_view authority, HostPort* out) {
  if (authority.find('@') != std::string_view::npos) return "user information is not allowed";
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    // For "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1" and
    // the rest is ":80".
    host = authority.substr(1, close - 1);
    const auto ip = base::IP::Parse(host);
    // The colon is required as well, so that an IPv4 address in brackets is refused whatever the
    // parser says of it.
    if (!ip || host.find(':') == std::string_view::npos) {
      return "invalid IPv6 host " + Quoted(host);
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "invalid port " + Quoted(rest) + " after host";
      port = rest.substr(1);
    }
  } else {
    // An IPv6 address without brackets does not get through: "::1" splits into the host ":" and
    // the port "1", and the colon then fails the host check.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostChar(c)) return "invalid character " + Quoted(std::string(1, c)) + " in host name";
    }
  }
  if (host.empty()) return "missing host";
  int p = 0;
  // An empty port, as in "host:", counts as none and gives 0. ParseURL accepts that; CheckHostPort
  // rules it out beforehand.
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is not a digit, so "80x" is caught by the end
    // pointer, a number too large for int by the error code, and "-1" or "0" by the range.
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535 ||
        port.front() == '+') {
      return "invalid port " + Quoted(std::string(":") + std::string(port)) + " after host";
    }
  }
  // `out` is written only here, after every check, so a failed call leaves it untouched.
  out->host = std::string(host);
  out->port = p;
  return "";
}

}  // namespace

std::string URL::String() const {
  std::string out = scheme + "://";
  // Only an IPv6 host can contain a colon; it is stored without brackets and gets them back here,
  // or the port could not be told from the address.
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (port != 0) out += ":" + std::to_string(port);
  out += target;
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  const auto fail = [&](const std::string& reason) {
    return base::Result<URL>{{}, base::Error::New("parse " + Quoted(raw) + ": " + reason)};
  };
  // The whole input is scanned, fragment included, before anything is cut off, so no part of the
  // result can carry a line break into a request.
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail("invalid control character in URL");
    if (c == ' ') return fail("invalid space in URL");
  }
  const auto sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  URL url;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(raw[i], i == 0))
      return fail("first path segment in URL cannot contain colon");
    // Schemes are stored in lower case, so "HTTPS" and "https" compare equal later.
    url.scheme += static_cast<char>(raw[i] >= 'A' && raw[i] <= 'Z' ? raw[i] - 'A' + 'a' : raw[i]);
  }
  std::string_view rest = raw.substr(sep + 3);
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);  // never sent
  const auto end = rest.find_first_of("/?");
  HostPort hp;
  if (auto reason = SplitHostPort(rest.substr(0, end), &hp); !reason.empty()) return fail(reason);
  url.host = hp.host;
  url.port = hp.port;
  url.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (url.target.front() == '?') url.target.insert(0, "/");
  return {url, {}};
}

base::Error CheckHostPort(std::string_view hostport) {
  // Checked here because SplitHostPort reads a trailing colon as no port at all.
  if (!hostport.empty() && hostport.back() == ':')
    return base::Error::New("missing port after host");
  HostPort hp;
  if (auto reason = SplitHostPort(hostport, &hp); !reason.empty()) {
    return base::Error::New(reason);
  }
  return {};
}

}  // namespace kestrelix::geolocation
