/*
 * Owns one IPv4 datagram descriptor and turns failed socket calls into error values carrying the
 * system's text. Bind creates the socket, and the other calls work on its descriptor. A negative
 * descriptor marks an object that owns nothing, so moves and the destructor close each socket
 * once.
 */
#include "upnp/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrelix::upnp {

std::string ErrnoText(int e) {
  // The std::string return type copies the text before buf goes out of scope.
  char buf[128];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(e, buf, sizeof buf);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    // The old socket is closed first, since overwriting fd_ would leak it; the self-check above
    // keeps a self-move from closing it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<UdpSocket> UdpSocket::Bind(const base::IP& ip, int port) {
  if (!ip.Valid() || !ip.Is4()) return {{}, base::Error::New("non-IPv4 address")};
  UdpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return {{}, base::Error::New(ErrnoText(errno))};
  sockaddr_storage ss{};
  const socklen_t len = base::ToSockaddr(ip, port, AF_INET, &ss);
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // The text is built from errno before s is destroyed, so the close cannot change it.
    return {{}, base::Error::New(ErrnoText(errno))};
  }
  return {std::move(s), {}};
}

base::Error UdpSocket::SetMulticastInterface(const base::IP& ip) const {
  in_addr a{};
  const auto b = ip.V4Bytes();
  std::memcpy(&a.s_addr, b.data(), 4);
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
    return base::Error::New(ErrnoText(errno));
  }
  return {};
}

base::Error UdpSocket::SendTo(std::string_view data, const base::IP& ip, int port) const {
  sockaddr_storage ss{};
  const socklen_t len = base::ToSockaddr(ip, port, AF_INET, &ss);
  // A zero length means ToSockaddr could not write ip as an AF_INET address.
  if (len == 0) return base::Error::New("non-IPv4 address");
  const ssize_t n =
      ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) return base::Error::New(ErrnoText(errno));
  return {};
}

}  // namespace kestrelix::upnp
