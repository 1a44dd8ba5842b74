#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace kestrelix::net {

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<UdpSocket> UdpSocket::Bind(const base::IP& ip, int port) {
  if (!ip.Valid() || !ip.Is4()) return {{}, base::Error::New("non-IPv4 address")};
  UdpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return {{}, base::Error::New(base::ErrnoText(errno))};
  sockaddr_storage ss{};
  const socklen_t len = base::ToSockaddr(ip, port, AF_INET, &ss);
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return {{}, base::Error::New(base::ErrnoText(errno))};
  }
  return {std::move(s), {}};
}

base::Error UdpSocket::SetMulticastInterface(const base::IP& ip) const {
  in_addr a{};
  const auto b = ip.V4Bytes();
  std::memcpy(&a.s_addr, b.data(), 4);
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
    return base::Error::New(base::ErrnoText(errno));
  }
  return {};
}

base::Error UdpSocket::SendTo(std::string_view data, const base::IP& ip, int port) const {
  sockaddr_storage ss{};
  const socklen_t len = base::ToSockaddr(ip, port, AF_INET, &ss);
  if (len == 0) return base::Error::New("non-IPv4 address");
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return {};
    if (errno != EINTR) return base::Error::New(base::ErrnoText(errno));
  }
}

UdpSocket::RecvStatus UdpSocket::RecvFrom(Datagram* out, base::Error* err) const {
  char buf[kMaxDatagramBytes];
  sockaddr_storage ss{};
  for (;;) {
    socklen_t len = sizeof ss;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      out->data.assign(buf, static_cast<std::size_t>(n));
      const auto ip = base::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
      out->from = ip.value_or(base::IP());
      out->fromPort =
          ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port) : 0;
      return RecvStatus::kOk;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvStatus::kWouldBlock;
    *err = base::Error::New(base::ErrnoText(errno));
    return RecvStatus::kError;
  }
}

int UdpSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace kestrelix::net
