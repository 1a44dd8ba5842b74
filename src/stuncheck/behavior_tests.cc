#include "stuncheck/behavior_tests.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "model/model.h"

namespace kestrelix::stuncheck {
namespace {

using Clock = std::chrono::steady_clock;

// Owns an open association and closes it on every way out of a test.
class Association {
 public:
  Association() = default;
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  ~Association() { Reset(nullptr); }
  void Reset(std::unique_ptr<stunServerConn> c) {
    if (c_) (void)c_->Close();
    c_ = std::move(c);
  }
  stunServerConn* get() const { return c_.get(); }
  stunServerConn* operator->() const { return c_.get(); }

 private:
  std::unique_ptr<stunServerConn> c_;
};

// Every test's first step: the association with the server for the state's IP version,
// owned by the test from here on (connectWithLocal on the loop). The error is the
// resolver's or the socket's.
net::Task<base::Error> OpenAssociation(const TestInputs* in, Association* conn) {
  const std::string network = getNetworkType(in->state->IPVersion, in->addrStr);
  auto remote =
      co_await resolveOnLoop(*in->env.loop, network, in->addrStr, Clock::now() + model::StunWait());
  if (remote.err) co_return remote.err;
  auto opened = co_await connectOnLoop(*in->env.loop, network, remote.value, in->localIP,
                                       std::max(in->env.bound, Clock::now()));
  if (opened.err) co_return opened.err;
  conn->Reset(std::move(opened.value));
  co_return base::Error();
}

// The process's loop a blocking caller's test runs on, and the bound of its slot waits.
LoopEnv BlockingEnv() { return {&net::NextLoop(), Clock::now() + model::StunWait()}; }

// The first exchange of the RFC 5780 tests: Test I, the mapped address (to `out->addr`),
// OTHER-ADDRESS stored as the association's alternate address. False, with `out->err`,
// when the test cannot go on. `test1`, when given, receives the text of the reply's
// XOR-MAPPED-ADDRESS.
net::Task<bool> RunTestI5780(stunServerConn* conn, MappedResult* out, std::string* test1) {
  Message req = NewBindingRequest();
  base::Result<Message> reply;
  co_await conn->Exchange(req, conn->RemoteAddr, &reply);
  if (reply.err) {
    out->err = reply.err;
    co_return false;
  }
  const ParseResult got = parse(reply.value);
  // An OTHER-ADDRESS the tests must not send to counts as missing.
  if (!got.xorAddr || !got.otherAddr ||
      !IsUsableOtherAddress(got.otherAddr->ip, conn->RemoteAddr.ip)) {
    out->err = errNoOtherAddress();
    co_return false;
  }
  // A mapped address that does not resolve for this network leaves the test going on.
  if (auto mapped = resolveUDPAddr(conn->network(), got.xorAddr->String()); !mapped.err) {
    out->addr = mapped.value;
  }
  auto other = resolveUDPAddr(conn->network(), got.otherAddr->String());
  if (other.err) {
    out->err = other.err;
    co_return false;
  }
  conn->OtherAddr = other.value;
  if (test1 != nullptr) *test1 = got.xorAddr->String();
  co_return true;
}

std::optional<std::string> XorText(const base::Result<Message>& reply) {
  const ParseResult p = parse(reply.value);
  if (!p.xorAddr) return std::nullopt;
  return p.xorAddr->String();
}

// Runs a test on one of the process's loops and waits for it on the calling thread.
MappedResult RunBlocking(net::Task<void> (*test)(const TestInputs*, MappedResult*),
                         const std::string& addrStr, const std::optional<base::IP>& localIP,
                         detectState& state) {
  const TestInputs in{BlockingEnv(), addrStr, localIP, &state};
  auto out = std::make_shared<MappedResult>();
  net::BlockOn<bool>(*in.env.loop, [&in, out, test]() -> net::Task<bool> {
    return [](const TestInputs* in, std::shared_ptr<MappedResult> out,
              net::Task<void> (*test)(const TestInputs*, MappedResult*)) -> net::Task<bool> {
      co_await test(in, out.get());
      co_return true;
    }(&in, out, test);
  });
  return std::move(*out);
}

}  // namespace

net::Task<void> mappingTests5780OnLoop(const TestInputs* in, MappedResult* out) {
  Association conn;
  if (auto err = co_await OpenAssociation(in, &conn)) {
    *out = {std::nullopt, err};
    co_return;
  }
  std::string test1;
  if (!co_await RunTestI5780(conn.get(), out, &test1)) co_return;
  if (test1 == conn->LocalAddr.String()) {
    in->state->NatMappingBehavior = kNoNAT;
    co_return;
  }

  // Test II: the alternate IP at the primary port.
  Message req = NewBindingRequest();
  UDPAddr alt_ip = *conn->OtherAddr;
  alt_ip.port = conn->RemoteAddr.port;
  base::Result<Message> reply;
  co_await conn->Exchange(req, alt_ip, &reply);
  if (reply.err) {
    out->err = reply.err;
    co_return;
  }
  const auto test2 = XorText(reply);
  if (test2 && *test2 == test1) {
    in->state->NatMappingBehavior = kEndpointIndependent;
    co_return;
  }

  // Test III: the alternate IP and port.
  co_await conn->Exchange(req, *conn->OtherAddr, &reply);
  if (reply.err) {
    out->err = reply.err;
    co_return;
  }
  const auto test3 = XorText(reply);
  in->state->NatMappingBehavior =
      (test2 && test3 && *test2 == *test3) ? kAddressDependent : kAddressPortDependent;
}

net::Task<void> filteringTests5780OnLoop(const TestInputs* in, MappedResult* out) {
  Association conn;
  if (auto err = co_await OpenAssociation(in, &conn)) {
    *out = {std::nullopt, err};
    co_return;
  }
  if (!co_await RunTestI5780(conn.get(), out, nullptr)) co_return;

  // Test II: answer from the alternate IP and port.
  Message req = NewBindingRequest(kChangeIP | kChangePort);
  base::Result<Message> reply;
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
  if (auto err = co_await OpenAssociation(in, &conn)) {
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
  const auto got = parse(reply.value);
  if (!got.xorAddr) {
    *out = {std::nullopt, base::Error::New("no mapped address")};
    co_return;
  }
  auto mapped = resolveUDPAddr(conn->network(), got.xorAddr->String());
  if (mapped.err) {
    *out = {std::nullopt, mapped.err};
    co_return;
  }
  if (got.xorAddr->String() == conn->LocalAddr.String()) {
    in->state->NatMappingBehavior = kNoNAT;
    in->state->NatFilteringBehavior = kEndpointIndependent;
  } else {
    in->state->NatMappingBehavior = kAddressPortDependent;
    in->state->NatFilteringBehavior = kAddressPortDependent;
  }
  *out = {mapped.value, {}};
}

net::Task<void> mappingTestsRFC3489OnLoop(const TestInputs* in, MappedResult* out) {
  Association conn;
  if (auto err = co_await OpenAssociation(in, &conn)) {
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
  {
    const auto got = parse(reply.value);
    auto mapped = resolveMappedAddr(conn->network(), got.xorAddr, got.mappedAddr);
    if (mapped.err) {
      *out = {std::nullopt, mapped.err};
      co_return;
    }
    *out = {mapped.value, {}};
  }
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

MappedResult mappingTests5780WithLocal(const std::string& addrStr,
                                       const std::optional<base::IP>& localIP, detectState& state) {
  return RunBlocking(mappingTests5780OnLoop, addrStr, localIP, state);
}

MappedResult filteringTests5780WithLocal(const std::string& addrStr,
                                         const std::optional<base::IP>& localIP,
                                         detectState& state) {
  return RunBlocking(filteringTests5780OnLoop, addrStr, localIP, state);
}

MappedResult mappingTestsRFC5389WithLocal(const std::string& addrStr,
                                          const std::optional<base::IP>& localIP,
                                          detectState& state) {
  return RunBlocking(mappingTestsRFC5389OnLoop, addrStr, localIP, state);
}

MappedResult mappingTestsRFC3489WithLocal(const std::string& addrStr,
                                          const std::optional<base::IP>& localIP,
                                          detectState& state) {
  return RunBlocking(mappingTestsRFC3489OnLoop, addrStr, localIP, state);
}

base::Result<UDPAddr> resolveMappedAddr(const std::string& networkType,
                                        const std::optional<AddressValue>& xorAddr,
                                        const std::optional<AddressValue>& mapped) {
  if (xorAddr) return resolveUDPAddr(networkType, xorAddr->String());
  if (mapped) return resolveUDPAddr(networkType, mapped->String());
  return {{}, base::Error::New("no mapped address")};
}

}  // namespace kestrelix::stuncheck
