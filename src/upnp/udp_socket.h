// An owned IPv4 UDP socket: closed by the destructor on every way out.
//
// Thread-safety: one owner at a time; movable, not copyable.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"

namespace kestrelix::upnp {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // An IPv4 UDP socket bound to ip:port (port 0: the system picks). The error is the
  // system's text ("Cannot assign requested address"), or "non-IPv4 address".
  static base::Result<UdpSocket> Bind(const base::IP& ip, int port);

  // Sends multicast from the interface that owns `ip` (IP_MULTICAST_IF).
  base::Error SetMulticastInterface(const base::IP& ip) const;
  // One datagram to ip:port; the error is the system's text.
  base::Error SendTo(std::string_view data, const base::IP& ip, int port) const;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The system's text for errno `e`.
std::string ErrnoText(int e);

}  // namespace kestrelix::upnp
