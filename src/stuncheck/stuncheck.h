// One UDP association with one STUN server, and the request/answer exchange over it.
//
// The socket is bound to a chosen local address and not connected: requests go to the
// server's primary or alternate address over the same socket, and answers are accepted
// from any source. Answers are not matched to requests (neither transaction ID, class,
// method nor source is compared): an exchange takes the next STUN message that arrived
// on the socket, so a late answer to an earlier exchange answers the next one. The
// first datagram that is not a STUN message ends the association's receiving: that
// exchange and every later one fail at once with errResponseMessage() (requests are
// still sent). At most one decoded message is ever held; later datagrams wait in the
// socket's receive buffer. There is no receiving thread: the exchange reads the socket
// itself, which behaves the same because only its owner ever waits on it.
//
// Thread-safety: an association belongs to the one task that opened it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/ip.h"
#include "stuncheck/stun_message.h"

namespace kestrelix::stuncheck {

// The errors compared by identity.
const base::Error& errTimedOut();         // "timed out waiting for response"
const base::Error& errResponseMessage();  // "error reading from response message channel"
const base::Error& errNoOtherAddress();   // "no OTHER-ADDRESS in message"

// Receive buffer per datagram; a longer datagram is cut to this size.
inline constexpr std::size_t kMaxDatagram = 1024;

// A UDP address; `zone` is the IPv6 scope (interface name), usually empty.
struct UDPAddr {
  base::IP ip;
  int port = 0;
  std::string zone;

  // "host:port": IPv4 (also IPv4-mapped) dotted, IPv6 RFC 5952 in brackets with
  // "%zone" inside the brackets when a zone is set.
  std::string String() const;
};

// Equal by IP and port: an IPv4 address equals its IPv4-mapped form; zones disregarded.
bool SameIPAndPort(const UDPAddr& a, const UDPAddr& b);

// "udp4" or "udp6" for the IP version word and the server's address text: "ipv4" ->
// udp4, "ipv6" -> udp6, "both" -> by isIPv6Address, any other word -> udp4.
std::string getNetworkType(const std::string& ipVersion, const std::string& addrStr);

// True when `addr` is "host:port" with an IPv6 literal host that is not IPv4-mapped (a
// zone suffix makes it false).
bool isIPv6Address(const std::string& addr);

// Splits "host:port" / "[host]:port" as net.SplitHostPort does.
base::Error SplitHostPort(const std::string& text, std::string* host, std::string* port);

// Resolves "host:port" for "udp4" (IPv4 only, IPv4-mapped included) or "udp6" (IPv6
// only). A literal is used as is; a host name is looked up with the system resolver
// restricted to the family and its first address taken.
base::Result<UDPAddr> resolveUDPAddr(const std::string& network, const std::string& text);

class stunServerConn {
 public:
  stunServerConn(const stunServerConn&) = delete;
  stunServerConn& operator=(const stunServerConn&) = delete;
  ~stunServerConn();

  // Sends `msg` once to `addr` with a fresh transaction ID (stamped into `msg`) and
  // waits up to model::StunWait() for the next decoded message. Errors: the socket's
  // send error (no wait), errResponseMessage() once receiving has ended,
  // errTimedOut().
  base::Result<Message> roundTrip(Message& msg, const UDPAddr& addr);

  // Closes the socket; later exchanges fail. Returns the close result.
  base::Error Close();

  const std::string& network() const { return network_; }

  UDPAddr LocalAddr;
  UDPAddr RemoteAddr;
  std::optional<UDPAddr> OtherAddr;

 private:
  friend base::Result<std::unique_ptr<stunServerConn>> connectWithLocal(
      const std::string&, const std::string&, const std::optional<base::IP>&);
  stunServerConn(int fd, std::string network) : fd_(fd), network_(std::move(network)) {}

  int fd_;
  std::string network_;
  bool receiving_ended_ = false;
};

// Opens an association: the network by getNetworkType, the server resolved for it, a
// socket bound to `localIP` (or the family's wildcard address) with a system-chosen
// port. Errors are the resolver's or the socket's, unchanged.
base::Result<std::unique_ptr<stunServerConn>> connectWithLocal(
    const std::string& ipVersion, const std::string& addrStr,
    const std::optional<base::IP>& localIP);

}  // namespace kestrelix::stuncheck
