#include "stuncheck/behavior_tests.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace kestrelix::stuncheck {
namespace {

using Clock = std::chrono::steady_clock;

// Owns an open association and closes it on every way out of a test.
class Association {
 public:
  Association() = default;
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  ~Association() {
    if (c_) (void)c_->Close();
  }
  // Where OpenOp puts the association.
  std::unique_ptr<stunServerConn>* target() { return &c_; }
  stunServerConn* get() const { return c_.get(); }
  stunServerConn* operator->() const { return c_.get(); }

 private:
  std::unique_ptr<stunServerConn> c_;
};

// Every test's first step: the association with the detection's server, owned by the
// test from here on, bound to the detection's link. co_await it as a named local; the
// error is the socket's, or errNoDescriptor() when no descriptor slot freed by the vote's
// bound.
OpenOp OpenFor(const TestInputs* in, Association* conn) {
  return OpenOp(*in->env.rt, *in->env.loop, *in->network, in->server, in->localIP,
                std::max(in->env.bound, Clock::now()), conn->target(), in->env.device);
}

// What Test I of the RFC 5780 tests gives (`reply`, the answer to the request sent to the
// server's primary address): the mapped address (to `out->addr`), OTHER-ADDRESS stored as
// the association's alternate address. False, with `out->err`, when the test cannot go
// on. `test1`, when given, receives the reply's XOR-MAPPED-ADDRESS.
bool TakeTestI5780(const base::Result<Message>& reply, stunServerConn* conn, MappedResult* out,
                   std::optional<AddressValue>* test1) {
  if (reply.err) {
    out->err = reply.err;
    return false;
  }
  const ParseResult got = parse(reply.value);
  // An OTHER-ADDRESS the tests must not send to counts as missing.
  if (!got.xorAddr || !got.otherAddr ||
      !IsUsableOtherAddress(got.otherAddr->ip, conn->RemoteAddr.ip)) {
    out->err = errNoOtherAddress();
    return false;
  }
  // A mapped address that does not resolve for this network leaves the test going on.
  if (auto mapped = resolveUDPAddr(conn->network(), got.xorAddr->String()); !mapped.err) {
    out->addr = mapped.value;
  }
  auto other = resolveUDPAddr(conn->network(), got.otherAddr->String());
  if (other.err) {
    out->err = other.err;
    return false;
  }
  conn->OtherAddr = other.value;
  if (test1 != nullptr) *test1 = got.xorAddr;
  return true;
}

std::optional<AddressValue> XorAddr(const base::Result<Message>& reply) {
  return parse(reply.value).xorAddr;
}

// Mapped addresses compare as the texts the tests report them in.
bool SameText(const std::optional<AddressValue>& a, const std::optional<AddressValue>& b) {
  return a && b && a->String() == b->String();
}

// The RFC 5389 test's verdict from its one answer: both behaviours and the mapped address,
// or the error (the state untouched).
void TakeRFC5389(const Message& reply, stunServerConn* conn, detectState* state,
                 MappedResult* out) {
  const auto got = parse(reply);
  if (!got.xorAddr) {
    *out = {std::nullopt, base::Error::New("no mapped address")};
    return;
  }
  auto mapped = resolveUDPAddr(conn->network(), got.xorAddr->String());
  if (mapped.err) {
    *out = {std::nullopt, mapped.err};
    return;
  }
  if (got.xorAddr->String() == conn->LocalAddr.String()) {
    state->NatMappingBehavior = kNoNAT;
    state->NatFilteringBehavior = kEndpointIndependent;
  } else {
    state->NatMappingBehavior = kAddressPortDependent;
    state->NatFilteringBehavior = kAddressPortDependent;
  }
  *out = {mapped.value, {}};
}

// The RFC 3489 test's mapped address from its first answer, to `*out`; false (with the
// error in `*out`) when there is none.
bool TakeMapped3489(const Message& reply, stunServerConn* conn, MappedResult* out) {
  const auto got = parse(reply);
  auto mapped = resolveMappedAddr(conn->network(), got.xorAddr, got.mappedAddr);
  if (mapped.err) {
    *out = {std::nullopt, mapped.err};
    return false;
  }
  *out = {mapped.value, {}};
  return true;
}

}  // namespace

net::Task<void> mappingTests5780OnLoop(const TestInputs* in, MappedResult* out) {
  Association conn;
  OpenOp open = OpenFor(in, &conn);
  if (auto err = co_await open) {
    *out = {std::nullopt, err};
    co_return;
  }
  Message req = NewBindingRequest();
  base::Result<Message> reply;
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  std::optional<AddressValue> test1;
  if (!TakeTestI5780(reply, conn.get(), out, &test1)) co_return;
  if (test1->String() == conn->LocalAddr.String()) {
    in->state->NatMappingBehavior = kNoNAT;
    co_return;
  }

  // Test II: the alternate IP at the primary port. The address is the association's own
  // OTHER-ADDRESS with the port swapped for this test (it outlives the wait; a copy would
  // cost every waiting frame a whole address).
  const int other_port = conn->OtherAddr->port;
  conn->OtherAddr->port = conn->RemoteAddr.port;
  co_await conn->Exchange(req, *conn->OtherAddr, &reply);
  if (reply.err) {
    out->err = reply.err;
    co_return;
  }
  const auto test2 = XorAddr(reply);
  if (SameText(test2, test1)) {
    in->state->NatMappingBehavior = kEndpointIndependent;
    co_return;
  }

  // Test III: the alternate IP and port.
  conn->OtherAddr->port = other_port;
  co_await conn->Exchange(req, *conn->OtherAddr, &reply);
  if (reply.err) {
    out->err = reply.err;
    co_return;
  }
  in->state->NatMappingBehavior =
      SameText(test2, XorAddr(reply)) ? kAddressDependent : kAddressPortDependent;
}

net::Task<void> filteringTests5780OnLoop(const TestInputs* in, MappedResult* out) {
  Association conn;
  OpenOp open = OpenFor(in, &conn);
  if (auto err = co_await open) {
    *out = {std::nullopt, err};
    co_return;
  }
  Message req = NewBindingRequest();
  base::Result<Message> reply;
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (!TakeTestI5780(reply, conn.get(), out, nullptr)) co_return;

  // Test II: answer from the alternate IP and port.
  req = NewBindingRequest(kChangeIP | kChangePort);
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (!reply.err) {
    in->state->NatFilteringBehavior = kEndpointIndependent;
    co_return;
  }
  if (!reply.err.Is(errTimedOut())) {
    out->err = reply.err;
    co_return;
  }

  // Test III: answer from the alternate port only.
  req = NewBindingRequest(kChangePort);
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (!reply.err) {
    in->state->NatFilteringBehavior = kAddressDependent;
  } else if (reply.err.Is(errTimedOut())) {
    in->state->NatFilteringBehavior = kAddressPortDependent;
  } else {
    out->err = reply.err;
  }
}

net::Task<void> mappingTestsRFC5389OnLoop(const TestInputs* in, MappedResult* out) {
  Association conn;
  OpenOp open = OpenFor(in, &conn);
  if (auto err = co_await open) {
    *out = {std::nullopt, err};
    co_return;
  }
  Message req = NewBindingRequest();
  base::Result<Message> reply;
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (reply.err) {
    *out = {std::nullopt, reply.err};
    co_return;
  }
  TakeRFC5389(reply.value, conn.get(), in->state, out);
}

net::Task<void> mappingTestsRFC3489OnLoop(const TestInputs* in, MappedResult* out) {
  Association conn;
  OpenOp open = OpenFor(in, &conn);
  if (auto err = co_await open) {
    *out = {std::nullopt, err};
    co_return;
  }
  detectState& state = *in->state;
  Message req = NewBindingRequest();
  base::Result<Message> reply;
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (reply.err) {
    *out = {std::nullopt, reply.err};
    co_return;
  }
  if (!TakeMapped3489(reply.value, conn.get(), out)) co_return;
  if (SameIPAndPort(conn->LocalAddr, *out->addr)) {
    state.NatMappingBehavior = kNoNAT;
    state.NatFilteringBehavior = kEndpointIndependent;
    co_return;
  }
  req = NewBindingRequest(kChangeIP | kChangePort);
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (!reply.err) {
    state.NatMappingBehavior = kEndpointIndependent;
    state.NatFilteringBehavior = kEndpointIndependent;
    co_return;
  }
  req = NewBindingRequest(kChangePort);
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (!reply.err) {
    state.NatMappingBehavior = kEndpointIndependent;
    state.NatFilteringBehavior = kAddressDependent;
  } else {
    state.NatMappingBehavior = kAddressPortDependent;
    state.NatFilteringBehavior = kAddressPortDependent;
  }
}

base::Result<UDPAddr> resolveMappedAddr(const std::string& networkType,
                                        const std::optional<AddressValue>& xorAddr,
                                        const std::optional<AddressValue>& mapped) {
  if (xorAddr) return resolveUDPAddr(networkType, xorAddr->String());
  if (mapped) return resolveUDPAddr(networkType, mapped->String());
  return {{}, base::Error::New("no mapped address")};
}

}  // namespace kestrelix::stuncheck
