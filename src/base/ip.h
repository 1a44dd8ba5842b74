// IP addresses and their texts.
//
// An IP holds 4 bytes (IPv4) or 16 bytes (IPv6). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) counts as IPv4 everywhere: Is4() is true, its text is dotted decimal,
// and it equals the 4-byte form. IPv6 text is RFC 5952 (lower case, no leading zeros,
// the longest run of two or more zero groups - the first on a tie - written as "::");
// unlike inet_ntop it never writes the deprecated IPv4-compatible "::a.b.c.d" form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelix::base {

class IP {
 public:
  IP() = default;  // the invalid address (Valid() false)
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP FromV4Bytes(const std::uint8_t* b4);
  static IP FromV6Bytes(const std::uint8_t* b16);

  // Dotted-decimal IPv4 or IPv6 text (an embedded dotted tail is allowed); no zone.
  [[nodiscard]] static std::optional<IP> Parse(std::string_view text);

  bool Valid() const { return len_ != 0; }
  bool Is4() const;  // 4-byte or IPv4-mapped
  // The four bytes of an IPv4 address (Is4() must hold).
  std::array<std::uint8_t, 4> V4Bytes() const;
  // The 16-byte form (IPv4 as IPv4-mapped).
  std::array<std::uint8_t, 16> V6Bytes() const;

  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsUnspecified() const;       // 0.0.0.0, ::

  std::string String() const;  // "" for the invalid address

  friend bool operator==(const IP& a, const IP& b);

 private:
  std::array<std::uint8_t, 16> b_{};
  std::uint8_t len_ = 0;  // 0, 4 or 16
};

// "addr/len" as an address and prefix length.
struct CIDR {
  IP ip;
  int prefix_len = 0;
};
[[nodiscard]] std::optional<CIDR> ParseCIDR(std::string_view text);

// host ":" port; a host containing ':' goes in square brackets.
std::string JoinHostPort(std::string_view host, int port);

// Socket address conversions. FromSockaddr accepts AF_INET and AF_INET6 (port ignored).
[[nodiscard]] std::optional<IP> FromSockaddr(const sockaddr* sa);
// Fills `out` for ip:port in the given family (AF_INET needs an IPv4 address; AF_INET6
// writes IPv4 as IPv4-mapped). Returns the length, or 0 when the address does not fit.
[[nodiscard]] socklen_t ToSockaddr(const IP& ip, int port, int family, sockaddr_storage* out);

}  // namespace kestrelix::base
