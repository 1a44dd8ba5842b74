// An owned, non-blocking IPv4 UDP socket: closed by the destructor on every way out.
//
// The socket never blocks: an event loop waits for readability on fd() (poll, epoll) and
// then calls RecvFrom until it reports kWouldBlock. Sends of datagrams never wait either
// (a full send buffer is an error, as a lost datagram would be).
//
// Thread-safety: one owner at a time; movable, not copyable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"

namespace kestrelix::net {

// Largest UDP payload over IPv4 (RFC 768 length field less the headers): a receive buffer
// of this size never truncates a datagram.
inline constexpr std::size_t kMaxDatagramBytes = 65507;

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A non-blocking IPv4 UDP socket bound to ip:port (port 0: the system picks). The error
  // is the system's text ("Cannot assign requested address"), or "non-IPv4 address".
  [[nodiscard]] static base::Result<UdpSocket> Bind(const base::IP& ip, int port);

  // Sends multicast from the interface that owns `ip` (IP_MULTICAST_IF).
  [[nodiscard]] base::Error SetMulticastInterface(const base::IP& ip) const;
  // One datagram to ip:port; the error is the system's text.
  [[nodiscard]] base::Error SendTo(std::string_view data, const base::IP& ip, int port) const;

  struct Datagram {
    std::string data;
    base::IP from;
    int fromPort = 0;
  };
  enum class RecvStatus { kOk, kWouldBlock, kError };
  // One waiting datagram (at most kMaxDatagramBytes). kWouldBlock: none is waiting;
  // kError: `err` holds the system's text.
  [[nodiscard]] RecvStatus RecvFrom(Datagram* out, base::Error* err) const;

  // The local port the socket is bound to; 0 when unknown.
  int LocalPort() const;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestrelix::net
