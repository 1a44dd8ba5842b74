// Test support: a scriptable STUN server on loopback for tests and benchmarks.
//
// It listens on four endpoints, RFC 5780 style: 0 = ip1:p (primary), 1 = ip1:p+1,
// 2 = ip2:p, 3 = ip2:p+1. A handler decides, per request, which datagrams go back, from
// which endpoint, to which address, after which delay. NatHandler() gives a handler that
// behaves like an RFC 5780 server seen through a NAT of the given kind.
//
// Thread-safety: the handler runs on the server's one thread; the public methods may be
// called from any thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "stuncheck/stun_message.h"
#include "stuncheck/stuncheck.h"

namespace kestrelix::testing {

// The codec and address types the fake speaks.
using stuncheck::AddressAttribute;
using stuncheck::Decode;
using stuncheck::Encode;
using stuncheck::EncodedAttribute;
using stuncheck::kAttrChangeRequest;
using stuncheck::kAttrMappedAddress;
using stuncheck::kAttrOtherAddress;
using stuncheck::kAttrXorMappedAddress;
using stuncheck::kBindingSuccess;
using stuncheck::kChangeIP;
using stuncheck::kChangePort;
using stuncheck::Message;
using stuncheck::TransactionID;
using stuncheck::UDPAddr;
using stuncheck::XorAddressAttribute;

struct FakeRequest {
  int endpoint = 0;  // where it arrived
  UDPAddr from;
  Message msg;
  std::uint32_t change_flags = 0;  // CHANGE-REQUEST flag word, 0 when absent
};

struct FakeReply {
  int from_endpoint = 0;
  std::vector<std::uint8_t> bytes;
  std::chrono::milliseconds delay{0};
  std::optional<UDPAddr> to;  // default: the request's source
};

using FakeHandler = std::function<std::vector<FakeReply>(const FakeRequest&)>;

class FakeStunServer {
 public:
  explicit FakeStunServer(const std::string& ip1 = "127.0.0.1",
                          const std::string& ip2 = "127.0.0.2") {
    ips_[0] = *base::IP::Parse(ip1);
    ips_[1] = *base::IP::Parse(ip2);
    family_ = ips_[0].Is4() ? AF_INET : AF_INET6;
    bool bound = false;
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) bound = Bind();
    if (!bound) throw std::runtime_error("fake STUN server: no free port pair");
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;
  ~FakeStunServer() {
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    for (int fd : fds_) close(fd);
    close(wake_);
  }

  // Replaces the handler; without one the server answers nothing.
  void SetHandler(FakeHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }

  UDPAddr Endpoint(int i) const { return UDPAddr{ips_[i / 2], port_ + (i % 2), ""}; }
  std::string Primary() const { return Endpoint(0).String(); }
  int requests() const { return requests_.load(); }
  std::vector<FakeRequest> Log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  bool Bind() {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    const bool alias = ips_[0] == ips_[1];  // one address: endpoints 2 and 3 alias 0 and 1
    for (int i = 0; i < 4; ++i) {
      if (alias && i >= 2) {
        fds_[i] = dup(fds_[i - 2]);
        continue;
      }
      fds_[i] = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_storage ss;
      const int port = i == 0 ? 0 : port_ + (i % 2);
      const socklen_t len = base::ToSockaddr(ips_[i / 2], port, family_, &ss);
      if (bind(fds_[i], reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
      if (i == 0) {
        socklen_t got = sizeof ss;
        getsockname(fds_[0], reinterpret_cast<sockaddr*>(&ss), &got);
        port_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        if (port_ >= 65535) return false;
      }
    }
    int size = 4 << 20;
    for (int fd : fds_) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return true;
  }

  struct Pending {
    std::chrono::steady_clock::time_point due;
    int from;
    UDPAddr to;
    std::vector<std::uint8_t> bytes;
  };

  void Send(const Pending& p) {
    sockaddr_storage ss;
    const socklen_t len = base::ToSockaddr(p.to.ip, p.to.port, family_, &ss);
    if (len != 0)
      sendto(fds_[p.from], p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss),
             len);
  }

  void Loop() {
    std::vector<Pending> pending;
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      int timeout = -1;
      for (std::size_t i = 0; i < pending.size();) {
        if (pending[i].due <= now) {
          Send(pending[i]);
          pending.erase(pending.begin() + static_cast<long>(i));
          continue;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(pending[i].due - now).count() + 1;
        if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
        ++i;
      }
      pollfd p[5];
      for (int i = 0; i < 4; ++i) p[i] = {fds_[i], POLLIN, 0};
      p[4] = {wake_, POLLIN, 0};
      if (poll(p, 5, timeout) <= 0) continue;
      for (int i = 0; i < 4; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        while (true) {
          std::vector<std::uint8_t> buf(2048);
          sockaddr_storage from;
          socklen_t flen = sizeof from;
          const ssize_t n = recvfrom(fds_[i], buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &flen);
          if (n < 0) break;
          buf.resize(static_cast<std::size_t>(n));
          auto msg = Decode(std::move(buf));
          if (!msg) continue;
          FakeRequest req;
          req.endpoint = i;
          req.from.ip = *base::FromSockaddr(reinterpret_cast<sockaddr*>(&from));
          if (req.from.ip.Is4()) req.from.ip = base::IP::FromV4Bytes(req.from.ip.V4Bytes().data());
          req.from.port =
              ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&from)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
          if (const auto* a = msg->Find(kAttrChangeRequest); a && a->length == 4) {
            const auto v = msg->Value(*a);
            req.change_flags =
                static_cast<std::uint32_t>(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
          }
          req.msg = std::move(*msg);
          ++requests_;
          FakeHandler handler;
          {
            std::lock_guard<std::mutex> lock(mu_);
            log_.push_back(req);
            handler = handler_;
          }
          if (!handler) continue;
          for (auto& r : handler(req)) {
            pending.push_back({std::chrono::steady_clock::now() + r.delay, r.from_endpoint,
                               r.to ? *r.to : req.from, std::move(r.bytes)});
          }
        }
      }
    }
  }

  FakeHandler handler_;
  base::IP ips_[2];
  int family_ = AF_INET;
  int port_ = 0;
  int fds_[4] = {-1, -1, -1, -1};
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<FakeRequest> log_;
  std::thread thread_;
};

// The endpoint a CHANGE-REQUEST asks to answer from (RFC 5780 section 7.2).
inline int AnswerEndpoint(const FakeRequest& r) {
  int ip = r.endpoint / 2, port = r.endpoint % 2;
  if (r.change_flags & kChangeIP) ip ^= 1;
  if (r.change_flags & kChangePort) port ^= 1;
  return ip * 2 + port;
}

// A Binding Success Response carrying the given attributes.
inline std::vector<std::uint8_t> SuccessResponse(const FakeRequest& r,
                                                 const std::vector<EncodedAttribute>& attrs) {
  return Encode(kBindingSuccess, r.msg.transaction_id, attrs);
}

enum class Mapping { kNone, kEndpointIndependent, kAddressDependent, kAddressPortDependent };
enum class Filtering { kEndpointIndependent, kAddressDependent, kAddressPortDependent };

struct NatOptions {
  Mapping mapping = Mapping::kNone;
  Filtering filtering = Filtering::kEndpointIndependent;
  bool other_address = true;  // send OTHER-ADDRESS
  bool xor_address = true;    // send XOR-MAPPED-ADDRESS (else MAPPED-ADDRESS)
  std::chrono::milliseconds delay{0};
};

// An RFC 5780 server behind a simulated NAT. The mapped address is the real source
// without NAT, otherwise 203.0.113.5 with a port that depends on the destination as the
// mapping kind says; a reply from another endpoint than the one contacted is dropped as
// the filtering kind says.
inline FakeHandler NatHandler(const FakeStunServer* server, NatOptions o) {
  return [server, o](const FakeRequest& r) -> std::vector<FakeReply> {
    const int from = AnswerEndpoint(r);
    const bool same_ip = from / 2 == r.endpoint / 2;
    if (o.filtering == Filtering::kAddressDependent && !same_ip) return {};
    if (o.filtering == Filtering::kAddressPortDependent && from != r.endpoint) return {};
    UDPAddr mapped = r.from;
    if (o.mapping != Mapping::kNone) {
      mapped.ip = base::IP::V4(203, 0, 113, 5);
      mapped.port = 40000;
      if (o.mapping == Mapping::kAddressDependent) mapped.port += r.endpoint / 2;
      if (o.mapping == Mapping::kAddressPortDependent) mapped.port += r.endpoint;
    }
    std::vector<EncodedAttribute> attrs;
    if (o.xor_address) {
      attrs.push_back(
          XorAddressAttribute(kAttrXorMappedAddress, mapped.ip, mapped.port, r.msg.transaction_id));
    } else {
      attrs.push_back(AddressAttribute(kAttrMappedAddress, mapped.ip, mapped.port));
    }
    if (o.other_address) {
      const auto other = server->Endpoint(3);
      attrs.push_back(AddressAttribute(kAttrOtherAddress, other.ip, other.port));
    }
    return {FakeReply{from, SuccessResponse(r, attrs), o.delay, std::nullopt}};
  };
}

// An off-path sender: whenever a watched server receives a request, it sends the
// requester datagrams that must never count as the answer, from a socket of its own
// (another address than every server's). Wrap a server's handler with Watch().
class Sprayer {
 public:
  enum Kind : unsigned {
    kZeroID = 1,     // a Binding Success Response with the all-zero transaction ID
    kWrongID = 2,    // a Binding Success Response with a random other transaction ID
    kGarbage = 4,    // 8 bytes of nothing, 19 bytes, 20 bytes with the wrong cookie
    kOwnRequest = 8  // the request itself sent back (right ID, but a request)
  };
  // The external address the sprayed responses claim.
  static constexpr int kSprayedPort = 4444;
  static base::IP SprayedIP() { return base::IP::V4(203, 0, 113, 66); }

  explicit Sprayer(unsigned kinds, const std::string& ip = "127.0.0.3") : kinds_(kinds) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len = base::ToSockaddr(*base::IP::Parse(ip), 0, AF_INET, &ss);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      throw std::runtime_error("sprayer: cannot bind");
    }
  }
  Sprayer(const Sprayer&) = delete;
  Sprayer& operator=(const Sprayer&) = delete;
  ~Sprayer() { close(fd_); }

  int sent() const { return sent_.load(); }

  // Sprays at every requester of `server` before `inner` (may be empty: a silent server)
  // answers. The sprayed responses name `server`'s alternate endpoint as OTHER-ADDRESS, so
  // a detection that took them would carry on through every test.
  FakeHandler Watch(const FakeStunServer* server, FakeHandler inner) {
    return [this, server, inner](const FakeRequest& r) {
      Spray(server, r);
      return inner ? inner(r) : std::vector<FakeReply>{};
    };
  }

 private:
  void Spray(const FakeStunServer* server, const FakeRequest& r) {
    const auto other = server->Endpoint(3);
    auto response = [&](const TransactionID& id) {
      return Encode(kBindingSuccess, id,
                    {XorAddressAttribute(kAttrXorMappedAddress, SprayedIP(), kSprayedPort, id),
                     AddressAttribute(kAttrOtherAddress, other.ip, other.port)});
    };
    std::vector<std::vector<std::uint8_t>> out;
    if (kinds_ & kGarbage) {
      out.push_back(std::vector<std::uint8_t>(8, 0));
      out.push_back(std::vector<std::uint8_t>(19, 0));
      out.push_back(std::vector<std::uint8_t>(20, 0));
    }
    if (kinds_ & kZeroID) out.push_back(response(TransactionID{}));
    if (kinds_ & kWrongID) {
      TransactionID id = r.msg.transaction_id;
      id[0] ^= 0x5a;
      out.push_back(response(id));
    }
    if (kinds_ & kOwnRequest) out.push_back(r.msg.raw);
    sockaddr_storage ss;
    const socklen_t len = base::ToSockaddr(r.from.ip, r.from.port, AF_INET, &ss);
    for (const auto& d : out) {
      if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) >= 0) ++sent_;
    }
  }

  unsigned kinds_;
  int fd_ = -1;
  std::atomic<int> sent_{0};
};

}  // namespace kestrelix::testing
