#include "upnp/url.h"

#include <curl/curl.h>

#include <memory>

namespace kestrelix::upnp {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Any scheme parses; spaces are percent-encoded rather than refused, as a lenient
// HTTP client would send them.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

base::Error UrlError(CURLUcode rc) {
  return base::Error::New(std::string("invalid URL: ") + curl_url_strerror(rc));
}

base::Result<std::string> Get(CURLU* u) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return {{}, UrlError(rc)};
  std::string s(out);
  curl_free(out);
  return {std::move(s), {}};
}

bool HasControlOrNul(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> ParseURL(std::string_view text) {
  // curl wants a NUL-terminated text; an embedded NUL or control byte is never a URL.
  if (text.empty() || HasControlOrNul(text)) {
    return {{}, base::Error::New("invalid URL: malformed input")};
  }
  UrlHandle u(curl_url());
  if (!u) return {{}, base::Error::New("invalid URL: out of memory")};
  const std::string s(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return {{}, UrlError(rc)};
  return Get(u.get());
}

base::Result<std::string> ResolveURL(const std::string& base, std::string_view ref) {
  if (HasControlOrNul(ref)) return {{}, base::Error::New("invalid URL: malformed input")};
  UrlHandle u(curl_url());
  if (!u) return {{}, base::Error::New("invalid URL: out of memory")};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return {{}, UrlError(rc)};
  if (!ref.empty()) {
    // With a URL already set, curl resolves a relative reference against it and
    // replaces it by an absolute one.
    const std::string r(ref);
    rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return {{}, UrlError(rc)};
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

bool IsFetchableURL(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace kestrelix::upnp
