/*
 * Converts between address text, raw bytes and socket structures through one value: sixteen bytes
 * of storage plus a length that tells which form is held. Parsing and socket input both end in the
 * byte factories, which set that length. Classification, formatting and output then ask Is4()
 * first, so a mapped address takes the IPv4 path although it keeps its 16 bytes. Nothing here is
 * shared or changed after construction, so the order of calls does not matter.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kestrelix::base {
namespace {

// Is4() compares against these bytes and V6Bytes() writes them, so a 4-byte address widened to 16
// bytes is still recognised as IPv4.
constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return FromV4Bytes(bytes);
}

IP IP::FromV4Bytes(const std::uint8_t* b4) {
  IP ip;
  std::memcpy(ip.b_.data(), b4, 4);
  ip.len_ = 4;
  return ip;
}

IP IP::FromV6Bytes(const std::uint8_t* b16) {
  IP ip;
  std::memcpy(ip.b_.data(), b16, 16);
  ip.len_ = 16;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // The size limit bounds the copy below, which exists because inet_pton needs a terminated
  // string.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  std::uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    // inet_pton(AF_INET) takes exactly four decimal parts; reject leading zeros, which
    // some parsers read as octal.
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if ((i == 0 || s[i - 1] == '.') && s[i] == '0' && s[i + 1] != '.') return std::nullopt;
    }
    return FromV4Bytes(buf);
  }
  // IP has no field for a zone, so such text is refused rather than silently stripped.
  if (s.find('%') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return FromV6Bytes(buf);
}

bool IP::Is4() const {
  if (len_ == 4) return true;
  return len_ == 16 && std::memcmp(b_.data(), kV4MappedPrefix, 12) == 0;
}

std::array<std::uint8_t, 4> IP::V4Bytes() const {
  // A mapped address carries its IPv4 part in the last four bytes, the 4-byte form at the front.
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), b_.data() + (len_ == 16 ? 12 : 0), 4);
  return out;
}

// The invalid address comes out as sixteen zero bytes, the same as "::", so callers that must tell
// them apart check Valid() first.
std::array<std::uint8_t, 16> IP::V6Bytes() const {
  std::array<std::uint8_t, 16> out{};
  if (len_ == 4) {
    std::memcpy(out.data(), kV4MappedPrefix, 12);
    std::memcpy(out.data() + 12, b_.data(), 4);
  } else {
    out = b_;
  }
  return out;
}

bool IP::IsLoopback() const {
  if (!Valid()) return false;
  if (Is4()) return V4Bytes()[0] == 127;
  static const std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b_.data(), kLoop, 16) == 0;
}

bool IP::IsLinkLocalUnicast() const {
  if (!Valid()) return false;
  if (Is4()) {
    const auto v = V4Bytes();
    return v[0] == 169 && v[1] == 254;
  }
  // A /10 covers the first byte and the top two bits of the second: 0xbf & 0xc0 is 0x80 and
  // matches, 0xc0 & 0xc0 does not.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsPrivate() const {
  if (!Valid()) return false;
  if (Is4()) {
    const auto v = V4Bytes();
    // The mask keeps the high four bits of the second byte, so 16 to 31 match: 31 & 0xf0 is 16, 32
    // & 0xf0 is 32.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsUnspecified() const {
  if (!Valid()) return false;
  if (Is4()) {
    const auto v = V4Bytes();
    return v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0;
  }
  for (auto c : b_) {
    if (c != 0) return false;
  }
  return true;
}

std::string IP::String() const {
  if (!Valid()) return "";
  char buf[64];
  if (Is4()) {
    const auto v = V4Bytes();
    const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  std::uint16_t g[8];
  // Groups are stored high byte first, so 0x20, 0x01 becomes 0x2001 on any host.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // RFC 5952 section 4.2: shorten the longest run of >= 2 zero groups, the first on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier run on a tie: in 2001:db8:0:0:1:0:0:1 the run at
    // group 2 stays, as the one at group 5 is no longer.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // The "::" already separates its neighbours, so no colon is added after it or at the start.
    if (!out.empty() && out.back() != ':') out += ':';
    const int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    out.append(buf, static_cast<std::size_t>(n));
    ++i;
  }
  return out;
}

// Both sides are widened to 16 bytes before comparing. Two invalid addresses are equal, and an
// invalid one never equals "::".
bool operator==(const IP& a, const IP& b) {
  if (!a.Valid() || !b.Valid()) return a.Valid() == b.Valid();
  return a.V6Bytes() == b.V6Bytes();
}

std::optional<CIDR> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto len_text = text.substr(slash + 1);
  // Three characters are enough for 128 and keep the number far from overflow.
  if (len_text.empty() || len_text.size() > 3) return std::nullopt;
  int len = 0;
  auto [p, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  if (ec != std::errc() || p != len_text.data() + len_text.size()) return std::nullopt;
  const bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
  if (len < 0 || len > (v4_text ? 32 : 128)) return std::nullopt;
  return CIDR{*ip, len};
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<IP> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  // The family decides which structure is read, so the caller's storage must be large enough for
  // the family it names. Address bytes are already in network order and are copied unchanged.
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IP::FromV4Bytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IP::FromV6Bytes(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr));
  }
  return std::nullopt;
}

socklen_t ToSockaddr(const IP& ip, int port, int family, sockaddr_storage* out) {
  // Clearing first leaves the fields not set below, such as the IPv6 scope and flow label, at
  // zero, and leaves `out` zeroed when 0 is returned.
  std::memset(out, 0, sizeof *out);
  if (!ip.Valid()) return 0;
  if (family == AF_INET) {
    if (!ip.Is4()) return 0;
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    const auto v = ip.V4Bytes();
    std::memcpy(&in->sin_addr, v.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    const auto v = ip.V6Bytes();
    std::memcpy(&in6->sin6_addr, v.data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

}  // namespace kestrelix::base
