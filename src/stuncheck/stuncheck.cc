#include "stuncheck/stuncheck.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "base/strings.h"
#include "base/utf8.h"
#include "net/host_port.h"
#include "net/route_via.h"
#include "stuncheck/host_resolver.h"

namespace kestrelix::stuncheck {
namespace {

using Clock = std::chrono::steady_clock;

// Identity errors live on the heap and are never destroyed: detection tasks that
// outlive their vote may still compare against them while the process exits.
const base::Error& Sentinel(const char* text) { return *new base::Error(base::Error::New(text)); }

std::string OpError(const std::string& op, const std::string& network, const std::string& addr,
                    const std::string& call, int err) {
  return op + " " + network + " " + addr + ": " + call + ": " + base::ErrnoText(err);
}

bool IsMulticast(const base::IP& ip) {
  if (ip.Is4()) return (ip.V4Bytes()[0] & 0xf0) == 0xe0;  // 224.0.0.0/4
  return ip.V6Bytes()[0] == 0xff;                         // ff00::/8
}

// The class bits of a STUN message type (RFC 5389 section 6): C1 set means a success
// (0b10) or error (0b11) response.
bool IsResponse(std::uint16_t type) { return (type & 0x0100) != 0; }

int FamilyOf(const std::string& network) { return network == "udp6" ? AF_INET6 : AF_INET; }

bool FitsNetwork(const base::IP& ip, const std::string& network) {
  return network == "udp6" ? !ip.Is4() : ip.Is4();
}

socklen_t ToSockaddr(const UDPAddr& a, int family, sockaddr_storage* ss) {
  const socklen_t len = base::ToSockaddr(a.ip, a.port, family, ss);
  if (len != 0 && family == AF_INET6 && !a.zone.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_scope_id = if_nametoindex(a.zone.c_str());
    if (in6->sin6_scope_id == 0) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(a.zone.data(), a.zone.data() + a.zone.size(), v);
      if (ec == std::errc() && p == a.zone.data() + a.zone.size()) in6->sin6_scope_id = v;
    }
  }
  return len;
}

UDPAddr FromSockaddr(const sockaddr_storage& ss) {
  UDPAddr a;
  if (auto ip = base::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss))) a.ip = *ip;
  if (ss.ss_family == AF_INET) {
    a.port = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    // The socket reports IPv4 in four bytes; keep that form.
    if (a.ip.Valid()) a.ip = base::IP::FromV4Bytes(a.ip.V4Bytes().data());
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.port = ntohs(in6->sin6_port);
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      a.zone = if_indextoname(in6->sin6_scope_id, name) != nullptr
                   ? std::string(name)
                   : std::to_string(in6->sin6_scope_id);
    }
  }
  return a;
}

// The unspecified address of the network's family.
base::IP Wildcard(const std::string& network) {
  return network == "udp6" ? base::IP::FromV6Bytes(std::array<std::uint8_t, 16>{}.data())
                           : base::IP::V4(0, 0, 0, 0);
}

// A decimal port 0..65535; an empty text is port 0.
bool ParsePort(const std::string& text, int* port) {
  *port = 0;
  if (text.empty()) return true;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *port);
  return ec == std::errc() && p == text.data() + text.size() && *port >= 0 && *port <= 65535;
}

// The first address of the network's family that the host name resolves to.
base::Result<base::IP> ResolveName(const std::string& host, const std::string& network,
                                   Clock::time_point deadline) {
  const auto family = network == "udp6" ? AddressFamily::kIPv6 : AddressFamily::kIPv4;
  auto found = ResolveHost(host, family, deadline);
  if (found.err) return {{}, found.err};
  for (const auto& ip : found.value) {
    if (FitsNetwork(ip, network)) return {ip, {}};
  }
  return {{}, base::Error::New("address " + host + ": no suitable address found")};
}

}  // namespace

const base::Error& errTimedOut() {
  static const base::Error& e = Sentinel("timed out waiting for response");
  return e;
}
const base::Error& errResponseMessage() {
  static const base::Error& e = Sentinel("error reading from response message channel");
  return e;
}
const base::Error& errNoOtherAddress() {
  static const base::Error& e = Sentinel("no OTHER-ADDRESS in message");
  return e;
}
const base::Error& errNoDescriptor() {
  static const base::Error& e = Sentinel("no descriptor free");
  return e;
}

std::string UDPAddr::String() const {
  std::string host = ip.String();
  if (!zone.empty() && !ip.Is4()) host += "%" + zone;
  return base::JoinHostPort(host, port);
}

bool SameIPAndPort(const UDPAddr& a, const UDPAddr& b) { return a.ip == b.ip && a.port == b.port; }

namespace {

const std::string& Udp(bool v6) {
  static const std::string* const udp4 = new std::string("udp4");
  static const std::string* const udp6 = new std::string("udp6");
  return v6 ? *udp6 : *udp4;
}

}  // namespace

const std::string& networkTypeOf(const std::string& ipVersion, const std::string& addrStr) {
  if (ipVersion == "ipv4") return Udp(false);
  if (ipVersion == "ipv6") return Udp(true);
  if (ipVersion == "both") return Udp(isIPv6Address(addrStr));
  return Udp(false);
}

std::string getNetworkType(const std::string& ipVersion, const std::string& addrStr) {
  return networkTypeOf(ipVersion, addrStr);
}

bool isIPv6Address(const std::string& addr) {
  std::string host, port;
  if (net::SplitHostPort(addr, &host, &port)) return false;
  const auto ip = base::IP::Parse(host);
  return ip && !ip->Is4();
}

base::Result<UDPAddr> resolveUDPAddr(const std::string& network, const std::string& text) {
  return resolveUDPAddr(network, text, Clock::now() + net::kStunWait);
}

base::Result<UDPAddr> resolveUDPAddr(const std::string& network, const std::string& text,
                                     Clock::time_point deadline) {
  std::string host, port_text;
  if (auto err = net::SplitHostPort(text, &host, &port_text)) return {{}, err};
  UDPAddr out;
  if (!ParsePort(port_text, &out.port)) {
    return {{}, base::Error::New("address " + text + ": invalid port")};
  }
  std::string literal = host;
  if (const auto pct = host.find('%');
      pct != std::string::npos && host.find(':') != std::string::npos) {
    literal = host.substr(0, pct);
    out.zone = host.substr(pct + 1);
  }
  if (auto ip = base::IP::Parse(literal)) {
    if (!FitsNetwork(*ip, network)) {
      return {{}, base::Error::New("address " + host + ": no suitable address found")};
    }
    out.ip = *ip;
    if (ip->Is4()) out.zone.clear();
    return {out, {}};
  }
  out.zone.clear();
  if (host.empty()) {
    out.ip = Wildcard(network);  // an empty host means the unspecified address
    return {out, {}};
  }
  auto ip = ResolveName(host, network, deadline);
  if (ip.err) return {{}, ip.err};
  out.ip = ip.value;
  return {out, {}};
}

bool IsUsableOtherAddress(const base::IP& other, const base::IP& server) {
  if (!other.Valid() || other.IsUnspecified() || IsMulticast(other)) return false;
  if (other.IsLoopback() && !server.IsLoopback()) return false;
  if (other.IsLinkLocalUnicast() && !server.IsLinkLocalUnicast()) return false;
  return true;
}

const std::string& stunServerConn::network() const { return Udp(v6_); }

base::Result<std::unique_ptr<stunServerConn>> stunServerConn::Listen(const std::string& network,
                                                                     const UDPAddr& bind_addr,
                                                                     std::string_view device,
                                                                     int* sys_errno) {
  const int family = FamilyOf(network);
  const std::string bind_text = bind_addr.String();
  auto fail = [&](const char* call, int err) -> base::Result<std::unique_ptr<stunServerConn>> {
    return {nullptr, base::Error::New(OpError("listen", network, bind_text, call, err))};
  };
  if (!FitsNetwork(bind_addr.ip, network)) return fail("bind", EAFNOSUPPORT);
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (sys_errno != nullptr) *sys_errno = errno;
    return fail("socket", errno);
  }
  std::unique_ptr<stunServerConn> conn(new stunServerConn(fd, family == AF_INET6));
  const int one = 1;
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail("setsockopt", errno);
  }
  // By name before the address: the route of every datagram is then looked up for this
  // link alone, and a link-local address binds without a scope of its own. The option
  // value is the name's bytes; the kernel adds the terminating NUL.
  if (!device.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                                    static_cast<socklen_t>(device.size())) != 0) {
    return {nullptr, base::Error::New("listen " + network + " " + bind_text + ": bind to device " +
                                      std::string(device) + ": " + base::ErrnoText(errno))};
  }
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(bind_addr, family, &ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  socklen_t got = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0) {
    return fail("getsockname", errno);
  }
  conn->LocalAddr = FromSockaddr(ss);
  return {std::move(conn), {}};
}

stunServerConn::~stunServerConn() {
  watch_.Reset();  // before the socket closes
  if (fd_ >= 0) ::close(fd_);
}

base::Error stunServerConn::Close() {
  if (fd_ < 0)
    return base::Error::New("close " + network() + " " + LocalAddr.String() +
                            ": use of closed network connection");
  watch_.Reset();
  const int rc = ::close(fd_);
  fd_ = -1;
  slot_.Reset();
  receiving_ended_ = true;
  if (rc != 0) return base::Error::New("close: " + base::ErrnoText(errno));
  return {};
}

base::Error stunServerConn::SendTo(const Message& msg, const UDPAddr& addr) {
  const std::string pair = LocalAddr.String() + "->" + addr.String();
  if (fd_ < 0) {
    return base::Error::New("write " + network() + " " + pair +
                            ": use of closed network connection");
  }
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(addr, v6_ ? AF_INET6 : AF_INET, &ss);
  if (len == 0) return base::Error::New(OpError("write", network(), pair, "sendto", EAFNOSUPPORT));
  ssize_t sent;
  do {
    sent = sendto(fd_, msg.raw.data(), msg.raw.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return base::Error::New(OpError("write", network(), pair, "sendto", errno));
  return {};
}

std::optional<Message> MatchAnswer(std::span<const std::uint8_t> datagram,
                                   const TransactionID& id) {
  // The ID sits at bytes 8..19 of the header (RFC 5389 section 6); checking it first
  // spares decoding, and copying, whatever a sprayer sends.
  if (datagram.size() < kHeaderSize || !std::equal(id.begin(), id.end(), datagram.begin() + 8)) {
    return std::nullopt;
  }
  auto decoded = Decode(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
  if (!decoded || !IsResponse(decoded->type)) return std::nullopt;
  return decoded;
}

// --- Associations on an event loop ---

namespace {

// Datagrams read per readiness callback; more wait for the next pass of the loop
// (level-triggered), so one flooded socket cannot hold the loop.
constexpr int kReadsPerWake = 32;
// Retry interval when socket(2) reports the process or system out of descriptors
// although the budget had a slot (descriptors opened outside the budget).
constexpr auto kFullTableRetry = std::chrono::milliseconds(5);

// Per loop thread: the earliest time the next opening may go (a token bucket kept as
// its theoretical arrival time).
thread_local Clock::time_point t_pace_next{};

Clock::time_point PaceTurn(const net::Pacing& pacing) {
  const auto interval = pacing.interval;
  const auto now = Clock::now();
  if (interval.count() <= 0) return now;
  const auto earliest = now - interval * std::max(1, pacing.burst);
  if (t_pace_next < earliest) t_pace_next = earliest;
  const auto turn = t_pace_next;
  t_pace_next += interval;
  return turn <= now ? now : turn;
}

// co_await OffLoop{...} (a named local): runs `work` on the blocking pool and resumes on
// `loop` when it is done, or at `deadline` (`timedOut`): a busy pool may start the work
// late, and the caller's deadline still holds. `work` must not touch the frame: it may
// finish after the frame is gone.
struct OffLoop {
  net::EventLoop& loop;
  std::function<void()> work;
  Clock::time_point deadline;
  bool timedOut = false;
  net::Registration back;
  net::Registration timer;
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto [reg, post] = loop.PostBack([this, h] {
      timer.Reset();
      h.resume();
    });
    back = std::move(reg);
    timer = loop.Timer(deadline, [this, h] {
      timedOut = true;
      back.Reset();  // the work's late answer is dropped
      h.resume();
    });
    net::RunBlocking([work = std::move(work), post = std::move(post)] {
      work();
      post();
    });
  }
  void await_resume() const {}
};

}  // namespace

bool IsLiteralOrEmptyHost(const std::string& text) {
  std::string host, port;
  if (net::SplitHostPort(text, &host, &port)) return true;  // resolveUDPAddr reports it
  if (const auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  return host.empty() || base::IP::Parse(host).has_value();
}

net::Task<base::Result<UDPAddr>> resolveOnLoop(net::EventLoop& loop, std::string network,
                                               std::string text, Clock::time_point deadline) {
  if (IsLiteralOrEmptyHost(text)) co_return resolveUDPAddr(network, text, deadline);
  // The lookup's result is shared with the pool thread, which may finish after the frame.
  auto out = std::make_shared<base::Result<UDPAddr>>();
  OffLoop off{
      loop,     [out, network, text, deadline] { *out = resolveUDPAddr(network, text, deadline); },
      deadline, false,
      {},       {}};
  co_await off;
  if (off.timedOut) {
    std::string host, port;
    (void)net::SplitHostPort(text, &host, &port);
    co_return base::Result<UDPAddr>{
        {}, base::Error::New("lookup " + std::string(base::CutUTF8(host)) + ": timed out")};
  }
  co_return std::move(*out);
}

bool OpenOp::await_suspend(std::coroutine_handle<> h) {
  h_ = h;
  return !Advance();
}

void OpenOp::Wake() {
  if (Advance()) h_.resume();
}

bool OpenOp::Finish(base::Error err) {
  err_ = std::move(err);
  return true;
}

bool OpenOp::Advance() {
  // Bounded: every pass finishes, schedules one wake-up and returns, or moves to a later
  // phase; a retry after a full descriptor table waits kFullTableRetry, until deadline_.
  for (;;) {
    switch (phase_) {
      case Phase::kTurn: {
        phase_ = Phase::kSlot;
        const auto turn = PaceTurn(rt_.pacing);
        if (turn > Clock::now()) {
          wake_ = loop_.Timer(turn, [this] { Wake(); });
          return false;
        }
        break;
      }
      case Phase::kSlot: {
        const net::FdUse use{net::FdKind::kStun, localIP_ ? net::FdGroup(localIP_->String()) : 0};
        slot_ = rt_.fds().TryAcquire(use);
        if (slot_) break;
        if (Clock::now() >= deadline_) return Finish(errNoDescriptor());
        // The budget answers on a later pass of the loop, never inside AcquireAsync.
        phase_ = Phase::kSlotAnswered;
        wake_ = rt_.fds().AcquireAsync(loop_, deadline_, use, [this](net::FdSlot got) {
          slot_ = std::move(got);
          Wake();
        });
        return false;
      }
      case Phase::kSlotAnswered:
        if (!slot_) return Finish(errNoDescriptor());
        break;
      case Phase::kRetry:
        if (Clock::now() >= deadline_) return Finish(errNoDescriptor());
        phase_ = Phase::kSlot;
        continue;
    }
    if (!slot_) continue;  // from kTurn: take the slot next

    UDPAddr bind_addr;
    bind_addr.ip = localIP_ ? *localIP_ : Wildcard(network_);
    int sys_errno = 0;
    auto conn = stunServerConn::Listen(network_, bind_addr, device_, &sys_errno);
    if (conn.err && (sys_errno == EMFILE || sys_errno == ENFILE)) {
      // Descriptors opened outside the budget filled the table: try again shortly.
      slot_.Reset();
      phase_ = Phase::kRetry;
      wake_ = loop_.Timer(std::min(deadline_, Clock::now() + kFullTableRetry), [this] { Wake(); });
      return false;
    }
    if (conn.err) {
      slot_.Reset();
      return Finish(conn.err);
    }
    stunServerConn* c = conn.value.get();
    // A bound IPv4 socket without a route of its own would ask for the server by ARP on
    // its link and time out; it fails here as IPv6 fails its send, before sending anything.
    if (!device_.empty() && !c->v6_ &&
        net::IPv4RouteVia(device_, remote_.ip, localIP_) == net::RouteAnswer::kNoRoute) {
      slot_.Reset();
      return Finish(base::Error::New(OpError("write", network_,
                                             c->LocalAddr.String() + "->" + remote_.String(),
                                             "sendto", ENETUNREACH)));
    }
    c->slot_ = std::move(slot_);
    c->RemoteAddr = remote_;
    c->loop_ = &loop_;
    c->wait_ = rt_.stun_wait;
    c->rto_ = rt_.stun_rto;
    auto watch = loop_.WatchFd(c->fd_, EPOLLIN, [c](std::uint32_t) { c->OnReadable(); });
    if (watch.err) return Finish(watch.err);
    c->watch_ = std::move(watch.value);
    *into_ = std::move(conn.value);
    return Finish(base::Error());
  }
}

void stunServerConn::Send(Message& msg, const UDPAddr& addr) {
  // A previous answer is dropped now rather than held through the wait.
  result_ = {};
  msg.NewTransactionID();
  id_ = msg.transaction_id;
  request_ = &msg;
  dest_ = &addr;
  if (auto err = SendTo(msg, addr)) {
    End({{}, err});
    return;
  }
  if (receiving_ended_ || fd_ < 0) {
    End({{}, errResponseMessage()});
    return;
  }
  state_ = State::kWaiting;
  const auto now = Clock::now();
  deadline_ = now + wait_;
  interval_ = rto_;
  next_send_ = rto_.count() > 0 && rto_ < wait_ ? now + rto_ : Clock::time_point::max();
}

void stunServerConn::OnDatagram(std::span<const std::uint8_t> datagram) {
  if (!waiting()) return;  // no exchange waits: nothing could take it
  if (auto answer = MatchAnswer(datagram, id_)) End({std::move(*answer), {}});
}

void stunServerConn::OnTimer() {
  if (!waiting()) return;
  const auto now = Clock::now();
  if (now >= deadline_) {
    End({{}, errTimedOut()});
    return;
  }
  if (now < next_send_) return;
  // Bounded: the interval doubles after every send and a send is only scheduled before the
  // deadline, so an exchange sends at most 1 + log2(wait / RTO + 1) datagrams (3 with the
  // 3 s wait and 500 ms RTO). Counted from the send itself, so a late wake-up never sends
  // twice in a row.
  (void)SendTo(*request_, *dest_);  // its error is ignored: see the header
  interval_ *= 2;
  next_send_ = now + interval_;
  if (next_send_ >= deadline_) next_send_ = Clock::time_point::max();
}

void stunServerConn::End(base::Result<Message> result) {
  result_ = std::move(result);
  state_ = State::kDone;
  request_ = nullptr;
  dest_ = nullptr;
  next_send_ = Clock::time_point::max();
}

base::Result<Message> stunServerConn::TakeResult() {
  state_ = State::kIdle;
  return std::exchange(result_, {});
}

bool ExchangeOp::await_suspend(std::coroutine_handle<> h) {
  *out_ = {};  // the reply slot's previous answer is not held through the wait
  conn_->Send(*msg_, *addr_);
  if (conn_->done()) return false;
  conn_->Await(h);
  return true;
}

void ExchangeOp::await_resume() { *out_ = conn_->TakeResult(); }

void stunServerConn::Await(std::coroutine_handle<> h) {
  waiter_ = h;
  ArmTimer();
}

void stunServerConn::ArmTimer() {
  // One registration for both wake-ups, replaced at each retransmission; held by the
  // association, which the awaiting frame owns, so destroying the frame withdraws it.
  timer_ = loop_->Timer(wake_time(), [this] {
    OnTimer();
    if (done()) {
      ResumeWaiter();
    } else {
      ArmTimer();
    }
  });
}

void stunServerConn::ResumeWaiter() {
  const auto waiter = std::exchange(waiter_, {});
  timer_.Reset();
  if (waiter) waiter.resume();  // last: the coroutine may now close the association
}

void stunServerConn::OnReadable() {
  // A stack buffer per pass: only an answer is copied out of it (MatchAnswer).
  std::uint8_t buf[kMaxDatagram];
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // The socket can no longer be read: every exchange from now on fails at once.
      receiving_ended_ = true;
      watch_.Reset();
      if (waiting()) {
        End({{}, errResponseMessage()});
        ResumeWaiter();
      }
      return;
    }
    OnDatagram(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    if (done() && waiter_) {
      ResumeWaiter();
      return;
    }
  }
}

}  // namespace kestrelix::stuncheck
