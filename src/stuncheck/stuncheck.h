// One UDP association with one STUN server, and the request/answer exchange over it.
//
// The socket is bound to a chosen local address and not connected: requests go to the
// server's primary or alternate address over the same socket, and answers are accepted
// from any source (answers to CHANGE-REQUEST come from the server's other addresses).
// An answer is matched to the request in flight by its transaction ID (RFC 5389 section
// 7.3): only a response (success or error class, any method) that carries the ID of
// the request just sent answers it. Every other datagram - one that does not decode, a
// request or indication, a response to an earlier exchange or with any other ID - is
// dropped, and the wait goes on to the exchange's original deadline. So whatever an
// off-path sender sprays, an exchange ends within one STUN wait of its send: the
// datagrams dropped per exchange are bounded by that deadline (and the socket's receive
// buffer), each costing one receive and an ID compare. A flood that fills the receive
// buffer can make the kernel drop the answer itself; the exchange then times out, and
// never takes another datagram for the answer.
//
// Retransmission (RFC 5389 section 7.2.1): while no answer has come, the same request -
// same bytes, same transaction ID, same destination - is sent again after the runtime's
// RTO (500 ms), then after twice that, and so on, as long as the send time falls before
// the exchange's deadline: with the 3 s wait, at 0, 0.5 and 1.5 s, three datagrams at most.
// The wait itself does not move. A lost request or a lost answer thus costs the exchange
// a retransmission, not its verdict. Retransmissions take no descriptor and no pacing turn
// of their own: they follow their first sends, which the openings' pacing spread, by fixed
// intervals. A retransmission's send error is ignored: the first send's error alone ends
// an exchange at once, and a path that fails later (a route that went away, a full send
// buffer) leaves the exchange to its answer or its deadline.
//
// The association is a passive object, as ninja's Subprocess: Send() starts an exchange,
// OnDatagram() offers it what arrived, deadline() says when it times out, and the result
// waits in the association until taken. There is no receiving thread: the loop the
// association lives on (net/event_loop.h) drives it - its socket watch reads and offers the
// datagrams, its timer fires at the deadline - and a coroutine on that loop co_awaits
// Exchange(), which sends when the coroutine suspends and resumes it when the exchange
// ends. A datagram that arrives while no exchange waits is dropped at once (no later
// exchange could take it: its ID would not match). Every association holds a slot of the
// process's descriptor budget (net/fd_budget.h) while its socket is open.
//
// Thread-safety: an association belongs to the one task that opened it, and lives on its
// loop's thread: it is used, closed and destroyed there, never waiting on another thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/fd_budget.h"
#include "net/runtime.h"
#include "stuncheck/stun_message.h"

namespace kestrelix::stuncheck {

// The errors compared by identity.
const base::Error& errTimedOut();         // "timed out waiting for response"
const base::Error& errResponseMessage();  // "error reading from response message channel"
const base::Error& errNoOtherAddress();   // "no OTHER-ADDRESS in message"
// An association that found no descriptor slot by its bound: the server was never asked,
// which is not its time-out. "no descriptor free"
const base::Error& errNoDescriptor();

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

// getNetworkType's answer as one of two texts that live as long as the process, for
// state kept by tens of thousands of detections at once.
const std::string& networkTypeOf(const std::string& ipVersion, const std::string& addrStr);

// True when `addr` is "host:port" with an IPv6 literal host that is not IPv4-mapped (a
// zone suffix makes it false).
bool isIPv6Address(const std::string& addr);

// Resolves "host:port" (split by net::SplitHostPort, whose errors it returns) for "udp4" (IPv4
// only, IPv4-mapped included) or "udp6" (IPv6 only). A literal is used as is; a host name goes to
// ResolveHost (host_resolver.h) restricted to the family, answered by `deadline` (by default
// net::kStunWait from now: the form for the address literals of answers), and its first
// address of the family is taken.
[[nodiscard]] base::Result<UDPAddr> resolveUDPAddr(const std::string& network,
                                                   const std::string& text,
                                                   std::chrono::steady_clock::time_point deadline);
[[nodiscard]] base::Result<UDPAddr> resolveUDPAddr(const std::string& network,
                                                   const std::string& text);

// Whether a server's OTHER-ADDRESS (RFC 5780 section 7.4) may be sent to. Not an
// unspecified or multicast address, and not a loopback or link-local one unless the
// server's own address (`server`) is of that kind too: a listed server must not steer
// the tests at the host's own services or at a link-local metadata service
// (169.254.169.254). An unusable OTHER-ADDRESS counts as missing.
bool IsUsableOtherAddress(const base::IP& other, const base::IP& server);

// The answer that a received datagram (already cut to kMaxDatagram) gives to the request
// with transaction ID `id`: the decoded message when it is a response carrying `id`,
// otherwise nullopt (the datagram is dropped). The decoded message keeps a copy of the
// datagram's bytes.
std::optional<Message> MatchAnswer(std::span<const std::uint8_t> datagram, const TransactionID& id);

class stunServerConn;

// The awaitable exchange of an association on its loop (stunServerConn::Exchange): holds
// what the call names; the exchange's own state (ID, deadline, result) lives in the
// association, which runs one exchange at a time. Trivially destructible: a temporary in
// the co_await expression is safe.
class ExchangeOp {
 public:
  ExchangeOp(stunServerConn* conn, Message* msg, const UDPAddr* addr, base::Result<Message>* out)
      : conn_(conn), msg_(msg), addr_(addr), out_(out) {}
  bool await_ready() const { return false; }
  // Sends; resumes at once (returns false) when the send fails or the socket can no
  // longer be read.
  bool await_suspend(std::coroutine_handle<> h);
  // The exchange's result, to `*out`.
  void await_resume();

 private:
  stunServerConn* conn_;
  Message* msg_;
  const UDPAddr* addr_;
  base::Result<Message>* out_;
};

// co_await OpenOp{...}: opens an association on `loop` (one of `rt`'s) to the resolved
// server `remote` of `network` ("udp4" or "udp6") from `localIP` (or the family's
// wildcard) through interface `device` (none when empty): waits for its turn under the
// loop's pacing of first requests (rt.pacing) and for a slot of rt.fds() until
// `slot_deadline`, then binds the socket and watches it on `loop`; its exchanges wait
// rt.stun_wait each. On success `*into` holds the association and the wait gives no error;
// otherwise the socket's error, or errNoDescriptor() when no slot freed by `slot_deadline`.
//
// A socket with a device is bound to it by name (SO_BINDTODEVICE, socket(7)) as well as
// by address, so that every request leaves through that link whatever the routing
// tables say: by that link's own route, or not at all. A link without a route of its own
// to the server reads that server's error, never another link's answer: IPv6 fails the
// send, and over IPv4, where the kernel would take the server for a neighbour on the link,
// the opening asks for the route (net/route_via.h) and fails with the same text,
// "write udp4 LOCAL->SERVER: sendto: Network is unreachable", sending nothing. A refused
// binding (EPERM without CAP_NET_RAW before Linux 5.7, ENODEV for a link that went away)
// fails the opening with "listen NETWORK ADDR: bind to device NAME: CAUSE": nothing is
// sent by another interface.
//
// A state machine in the awaiting frame rather than a coroutine of its own: an opening
// that waits for its turn or a slot costs the frame this object, not a chain of frames.
// `network`, `remote`, `localIP` and `into` must outlive the wait; keep the object a named
// local of the awaiting coroutine. A frame destroyed while the opening waits takes the wait
// with it: its one pending wake-up (timer or budget wait) is a registration it withdraws.
class OpenOp {
 public:
  using Clock = std::chrono::steady_clock;
  OpenOp(const net::Runtime& rt, net::EventLoop& loop, const std::string& network,
         const UDPAddr& remote, const std::optional<base::IP>& localIP,
         Clock::time_point slot_deadline, std::unique_ptr<stunServerConn>* into,
         std::string_view device = {})
      : rt_(rt),
        loop_(loop),
        network_(network),
        remote_(remote),
        localIP_(localIP),
        device_(device),
        deadline_(slot_deadline),
        into_(into) {}
  OpenOp(const OpenOp&) = delete;
  OpenOp& operator=(const OpenOp&) = delete;

  bool await_ready() const { return false; }
  // Resumes at once (returns false) when the opening needs no wait.
  bool await_suspend(std::coroutine_handle<> h);
  base::Error await_resume() { return std::move(err_); }

 private:
  enum class Phase : std::uint8_t { kTurn, kSlot, kSlotAnswered, kRetry };
  // Goes as far as it can without waiting: true when finished, false when exactly one
  // wake-up (a timer or the budget's answer) is registered in `wake_`.
  bool Advance();
  void Wake();
  bool Finish(base::Error err);

  const net::Runtime& rt_;
  net::EventLoop& loop_;
  const std::string& network_;
  const UDPAddr& remote_;
  const std::optional<base::IP>& localIP_;
  std::string_view device_;  // the link's name; empty: bound by address alone
  Clock::time_point deadline_;
  std::unique_ptr<stunServerConn>* into_;
  net::FdSlot slot_;
  base::Error err_;
  std::coroutine_handle<> h_;
  net::Registration wake_;  // the pacing or retry timer, or the budget wait, pending
  Phase phase_ = Phase::kTurn;
};

class stunServerConn {
 public:
  using Clock = std::chrono::steady_clock;

  stunServerConn(const stunServerConn&) = delete;
  stunServerConn& operator=(const stunServerConn&) = delete;
  // On the loop's thread (withdraws the socket's watch and the exchange's timer there).
  ~stunServerConn();

  // Sends `msg` to `addr` with a fresh transaction ID (stamped into `msg`), again while no
  // answer has come (see the retransmission above), and waits up to one STUN wait (the
  // runtime's) for the response that carries that ID: co_await it from the owning
  // coroutine; the answer or error goes to `*out`. `msg`, `addr` and `out` must outlive the
  // wait. Errors: the first send's error (no wait), errResponseMessage() when the socket
  // cannot be read (closed, or a receive error), errTimedOut().
  [[nodiscard]] ExchangeOp Exchange(Message& msg, const UDPAddr& addr, base::Result<Message>* out) {
    return ExchangeOp(this, &msg, &addr, out);
  }

  // The exchange without its driver. Send() starts it: a fresh transaction ID stamped into
  // `msg`, the request sent to `addr`, the deadline one STUN wait from now, the first
  // retransmission one RTO from now; a send error, or a socket that can no longer be read
  // (errResponseMessage()), ends it at once. `msg` and `addr` must outlive the exchange:
  // a retransmission sends them again. OnDatagram() offers it a datagram (cut to
  // kMaxDatagram): a response carrying its ID ends it with that answer, anything else is
  // dropped. OnTimer(), called at wake_time(), retransmits when a retransmission is due and
  // ends the exchange with errTimedOut() at its deadline. done() holds once it ended;
  // TakeResult() hands over the outcome.
  void Send(Message& msg, const UDPAddr& addr);
  void OnDatagram(std::span<const std::uint8_t> datagram);
  void OnTimer();
  bool waiting() const { return state_ == State::kWaiting; }
  bool done() const { return state_ == State::kDone; }
  Clock::time_point deadline() const { return deadline_; }
  // The next retransmission or the deadline, whichever comes first.
  Clock::time_point wake_time() const { return std::min(next_send_, deadline_); }
  base::Result<Message> TakeResult();

  // Closes the socket; later exchanges fail. Returns the close result. On the loop's
  // thread.
  [[nodiscard]] base::Error Close();

  // "udp4" or "udp6".
  const std::string& network() const;
  // The loop the association lives on.
  net::EventLoop* loop() const { return loop_; }

  UDPAddr LocalAddr;
  UDPAddr RemoteAddr;
  std::optional<UDPAddr> OtherAddr;

 private:
  friend class ExchangeOp;
  friend class OpenOp;
  stunServerConn(int fd, bool v6) : fd_(fd), v6_(v6) {}
  // A socket of `network` bound to interface `device` (when not empty) and to
  // `bind_addr`; LocalAddr set, RemoteAddr not. On a failed socket(2), `*sys_errno` (when
  // given) is its errno.
  [[nodiscard]] static base::Result<std::unique_ptr<stunServerConn>> Listen(
      const std::string& network, const UDPAddr& bind_addr, std::string_view device,
      int* sys_errno = nullptr);
  enum class State : std::uint8_t { kIdle, kWaiting, kDone };
  // The loop's side: the socket's watch reads what arrived and offers it; the timer ends
  // the exchange at its deadline; either resumes the coroutine awaiting the exchange.
  void Await(std::coroutine_handle<> h);
  void OnReadable();
  void ResumeWaiter();
  void ArmTimer();
  void End(base::Result<Message> result);
  [[nodiscard]] base::Error SendTo(const Message& msg, const UDPAddr& addr);

  int fd_;
  bool v6_;
  bool receiving_ended_ = false;
  State state_ = State::kIdle;
  std::chrono::milliseconds wait_ = net::kStunWait;  // set by OpenOp from the runtime
  std::chrono::milliseconds rto_ = net::kStunRto;    // likewise
  net::FdSlot slot_;
  net::EventLoop* loop_ = nullptr;  // set by OpenOp
  net::Registration watch_;
  // The exchange in flight: its ID and deadline, the request and its destination (sent
  // again while no answer has come), when and after which interval the next send goes, and
  // once ended its result.
  TransactionID id_{};
  Clock::time_point deadline_{};
  const Message* request_ = nullptr;
  const UDPAddr* dest_ = nullptr;
  Clock::time_point next_send_ = Clock::time_point::max();
  std::chrono::milliseconds interval_{};
  base::Result<Message> result_;
  // While a coroutine awaits the exchange: it, and the one timer of the exchange (the next
  // retransmission or the deadline), which the association's destruction withdraws.
  std::coroutine_handle<> waiter_;
  net::Registration timer_;
};

// True when resolveUDPAddr answers `text` at once, without a name lookup: an IP literal,
// an empty host, or a text that does not split into host and port (its error is at once).
bool IsLiteralOrEmptyHost(const std::string& text);

// Resolves like resolveUDPAddr, from a coroutine on `loop`: literals at once, host names
// on the process's blocking pool (answered by `deadline`); the result comes back through a
// registration the coroutine's frame holds.
net::Task<base::Result<UDPAddr>> resolveOnLoop(net::EventLoop& loop, std::string network,
                                               std::string text,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace kestrelix::stuncheck
