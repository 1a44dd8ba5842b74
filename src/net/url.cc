#include "net/url.h"

#include <charconv>

#include "base/ip.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/curl_handles.h"

namespace kestrelix::net {
namespace {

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

bool HasControlOrNul(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

struct Authority {
  std::string host;
  int port = 0;
};

// The reason text, or empty on success.
std::string SplitAuthority(std::string_view authority, Authority* out) {
  if (authority.find('@') != std::string_view::npos) return "user information is not allowed";
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = authority.substr(1, close - 1);
    const auto ip = base::IP::Parse(host);
    if (!ip || host.find(':') == std::string_view::npos) {
      return "invalid IPv6 host " + base::Quote(host);
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "invalid port " + base::Quote(rest) + " after host";
      port = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostChar(c))
        return "invalid character " + base::Quote(std::string(1, c)) + " in host name";
    }
  }
  if (host.empty()) return "missing host";
  int p = 0;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535 ||
        port.front() == '+') {
      return "invalid port " + base::Quote(std::string(":") + std::string(port)) + " after host";
    }
  }
  out->host = std::string(host);
  out->port = p;
  return "";
}

constexpr unsigned kPeerFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

base::Error CurlURLError(CURLUcode rc) {
  return base::Error::New(std::string("invalid URL: ") + curl_url_strerror(rc));
}

// One part of the URL held by `u`; `flags` are curl_url_get's.
base::Result<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  const CURLUcode rc = curl_url_get(u, part, &out, flags);
  if (rc != CURLUE_OK) return {{}, CurlURLError(rc)};
  std::string s(out);
  curl_free(out);
  return {std::move(s), {}};
}

base::Result<std::string> Get(CURLU* u) { return GetPart(u, CURLUPART_URL); }

// `text` parsed under the peer policy into `u`.
base::Error SetPeerURL(CURLU* u, std::string_view text) {
  // libcurl wants a NUL-terminated text; an embedded NUL or control byte is never a URL.
  if (text.empty() || HasControlOrNul(text))
    return base::Error::New("invalid URL: malformed input");
  const std::string s(text);
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), kPeerFlags);
  if (rc != CURLUE_OK) return CurlURLError(rc);
  return {};
}

}  // namespace

std::string URL::String() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 0) out += ":" + std::to_string(port);
  out += target;
  return out;
}

int URL::PortOrDefault() const {
  if (port != 0) return port;
  return scheme == "https" ? 443 : 80;
}

base::Result<URL> ParseServiceURL(std::string_view raw) {
  const auto fail = [&](const std::string& reason) {
    return base::Result<URL>{{}, base::Error::New("parse " + base::Quote(raw) + ": " + reason)};
  };
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail("invalid control character in URL");
    if (c == ' ') return fail("invalid space in URL");
  }
  const auto sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  URL url;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(raw[i], i == 0)) {
      return fail("first path segment in URL cannot contain colon");
    }
    url.scheme += base::LowerASCII(raw[i]);
  }
  std::string_view rest = raw.substr(sep + 3);
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);  // never sent
  const auto end = rest.find_first_of("/?");
  Authority a;
  if (auto reason = SplitAuthority(rest.substr(0, end), &a); !reason.empty()) return fail(reason);
  url.host = a.host;
  url.port = a.port;
  url.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (url.target.front() == '?') url.target.insert(0, "/");
  return {url, {}};
}

base::Error CheckHostPort(std::string_view hostport) {
  if (!hostport.empty() && hostport.back() == ':') {
    return base::Error::New("missing port after host");
  }
  Authority a;
  if (auto reason = SplitAuthority(hostport, &a); !reason.empty()) {
    return base::Error::New(reason);
  }
  return {};
}

base::Result<std::string> ParsePeerURL(std::string_view text) {
  curl::UrlPtr u(curl_url());
  if (!u) return {{}, base::Error::New("invalid URL: out of memory")};
  if (auto err = SetPeerURL(u.get(), text)) return {{}, err};
  return Get(u.get());
}

base::Result<URL> SplitPeerURL(std::string_view text) {
  curl::UrlPtr u(curl_url());
  if (!u) return {{}, base::Error::New("invalid URL: out of memory")};
  if (auto err = SetPeerURL(u.get(), text)) return {{}, err};
  URL out;
  auto scheme = GetPart(u.get(), CURLUPART_SCHEME);
  auto host = GetPart(u.get(), CURLUPART_HOST);
  if (scheme.err) return {{}, scheme.err};
  if (host.err) return {{}, host.err};
  out.scheme = base::ToLowerASCII(scheme.value);
  std::string_view h = host.value;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  out.host = base::ToLowerASCII(h);
  if (auto port = GetPart(u.get(), CURLUPART_PORT); !port.err) {
    int p = 0;
    const auto [end, ec] =
        std::from_chars(port.value.data(), port.value.data() + port.value.size(), p);
    if (ec == std::errc() && end == port.value.data() + port.value.size()) out.port = p;
  }
  auto path = GetPart(u.get(), CURLUPART_PATH);
  out.target = path.err || path.value.empty() ? "/" : path.value;
  if (auto query = GetPart(u.get(), CURLUPART_QUERY); !query.err) out.target += "?" + query.value;
  return {std::move(out), {}};
}

base::Result<std::string> ResolveURL(const std::string& base, std::string_view ref) {
  if (HasControlOrNul(base) || HasControlOrNul(ref)) {
    return {{}, base::Error::New("invalid URL: malformed input")};
  }
  curl::UrlPtr u(curl_url());
  if (!u) return {{}, base::Error::New("invalid URL: out of memory")};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), kPeerFlags);
  if (rc != CURLUE_OK) return {{}, CurlURLError(rc)};
  if (!ref.empty()) {
    // With a URL already set, libcurl resolves a relative reference against it.
    const std::string r(ref);
    rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kPeerFlags);
    if (rc != CURLUE_OK) return {{}, CurlURLError(rc)};
  }
  return Get(u.get());
}

std::string HostAsWritten(std::string_view url) {
  // scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ]
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

std::string SchemeOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return base::ToLowerASCII(url.substr(0, colon));
}

bool IsFetchableURL(std::string_view url) {
  const std::string scheme = SchemeOf(url);
  return (scheme == "http" || scheme == "https") &&
         url.substr(scheme.size(), 3) == std::string_view("://");
}

}  // namespace kestrelix::net
