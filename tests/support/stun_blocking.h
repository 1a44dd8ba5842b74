// Blocking forms of the STUN module's loop operations, for tests and benchmarks only: each
// runs the coroutine on one of TestRuntime()'s loops and waits for it on the calling thread
// (through support/block_on.h). Product code awaits the coroutines themselves.
//
// An association opened here lives on its loop like any other and is deleted there
// (ConnPtr's deleter), since its socket watch belongs to the loop.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "stuncheck/behavior_tests.h"
#include "stuncheck/detect.h"
#include "stuncheck/stuncheck.h"
#include "stuncheck/vote.h"
#include "support/block_on.h"

namespace kestrelix::stuncheck {

// The runtime of the tests' detections in the calling thread's network namespace: in the
// process's own namespace its loops, budgets and resolver; in another (a test that enters
// one) loops started from a thread of that namespace (a loop's sockets open in its
// thread's namespace) with the same budgets and resolver. The STUN wait, its retransmission
// interval and pacing are the test's choosing, set on the process namespace's runtime while
// no detection runs; the other namespaces' runtimes take them from it.
inline net::Runtime& TestRuntime() {
  static std::mutex mu;
  static auto* const others = new std::map<ino_t, net::Runtime*>;  // never destroyed
  static net::Runtime* const own = [] {
    std::vector<net::EventLoop*> loops;
    for (std::size_t i = 0; i < net::LoopCount(); ++i) loops.push_back(&net::NextLoop());
    return new net::Runtime(std::move(loops), net::ProcessFdBudget(), net::ProcessBodyBudget(),
                            net::ProcessResolver());
  }();
  struct stat process_ns {
  }, thread_ns{};
  if (stat("/proc/self/ns/net", &process_ns) != 0 ||
      stat("/proc/thread-self/ns/net", &thread_ns) != 0 || process_ns.st_ino == thread_ns.st_ino) {
    return *own;
  }
  std::lock_guard<std::mutex> lock(mu);
  net::Runtime*& rt = (*others)[thread_ns.st_ino];
  if (rt == nullptr) {
    std::vector<net::EventLoop*> loops;
    for (std::size_t i = 0; i < own->loop_count(); ++i) loops.push_back(new net::EventLoop);
    rt = new net::Runtime(std::move(loops), net::ProcessFdBudget(), net::ProcessBodyBudget(),
                          net::ProcessResolver());
  }
  rt->stun_wait = own->stun_wait;
  rt->stun_rto = own->stun_rto;
  rt->pacing = own->pacing;
  return *rt;
}

// Deletes an association on its loop's thread, waiting for it there.
struct DeleteOnLoop {
  void operator()(stunServerConn* c) const {
    if (c == nullptr) return;
    net::EventLoop* loop = c->loop();
    if (loop == nullptr || loop->InLoop()) {
      delete c;
      return;
    }
    testing::BlockOn<bool>(*loop, [c]() -> net::Task<bool> {
      return [](stunServerConn* c) -> net::Task<bool> {
        delete c;
        co_return true;
      }(c);
    });
  }
};
using ConnPtr = std::unique_ptr<stunServerConn, DeleteOnLoop>;

// Opens an association on one of the process's loops: the network by getNetworkType, the
// server resolved for it, a socket bound to `localIP` (or the family's wildcard) with a
// system-chosen port, and to interface `device` when one is named; it waits at most one
// STUN wait for a descriptor slot.
inline base::Result<ConnPtr> connectWithLocal(const std::string& ipVersion,
                                              const std::string& addrStr,
                                              const std::optional<base::IP>& localIP,
                                              const std::string& device = {}) {
  const std::string network = getNetworkType(ipVersion, addrStr);
  auto remote = resolveUDPAddr(network, addrStr);
  if (remote.err) return {nullptr, remote.err};
  net::EventLoop& loop = TestRuntime().NextLoop();
  const auto deadline = std::chrono::steady_clock::now() + TestRuntime().stun_wait;
  using Out = base::Result<ConnPtr>;
  return testing::BlockOn<Out>(loop, [&]() -> net::Task<Out> {
    return [](net::EventLoop* loop, const std::string* network, const UDPAddr* remote,
              const std::optional<base::IP>* localIP, const std::string* device,
              std::chrono::steady_clock::time_point deadline) -> net::Task<Out> {
      std::unique_ptr<stunServerConn> conn;
      OpenOp open(TestRuntime(), *loop, *network, *remote, *localIP, deadline, &conn, *device);
      base::Error err = co_await open;
      co_return Out{ConnPtr(conn.release()), std::move(err)};
    }(&loop, &network, &remote.value, &localIP, &device, deadline);
  });
}

// Closes `conn` on its loop, waited for here.
inline base::Error CloseOnLoop(stunServerConn& conn) {
  return testing::BlockOn<base::Error>(*conn.loop(), [&]() -> net::Task<base::Error> {
    return [](stunServerConn* conn) -> net::Task<base::Error> { co_return conn->Close(); }(&conn);
  });
}

// One exchange of `conn` on its loop, waited for here.
inline base::Result<Message> RoundTrip(stunServerConn& conn, Message& msg, const UDPAddr& addr) {
  return testing::BlockOn<base::Result<Message>>(
      *conn.loop(), [&]() -> net::Task<base::Result<Message>> {
        return [](stunServerConn* conn, Message* msg,
                  const UDPAddr* addr) -> net::Task<base::Result<Message>> {
          base::Result<Message> out;
          co_await conn->Exchange(*msg, *addr, &out);
          co_return out;
        }(&conn, &msg, &addr);
      });
}

// Runs one behaviour test against `addrStr` (resolved for `state`'s IP version) on one of
// the process's loops; its slot waits end one STUN wait from now.
using TestCoroutine = net::Task<void> (*)(const TestInputs*, MappedResult*);
inline MappedResult BlockOnTest(TestCoroutine test, const std::string& addrStr,
                                const std::optional<base::IP>& localIP, detectState& state) {
  TestInputs in{{&TestRuntime(), &TestRuntime().NextLoop(),
                 std::chrono::steady_clock::now() + TestRuntime().stun_wait},
                &networkTypeOf(state.IPVersion, addrStr),
                {},
                localIP,
                &state};
  auto remote = resolveUDPAddr(*in.network, addrStr);
  if (remote.err) return {std::nullopt, remote.err};
  in.server = remote.value;
  return testing::BlockOn<MappedResult>(*in.env.loop, [&]() -> net::Task<MappedResult> {
    return [](const TestInputs* in, TestCoroutine test) -> net::Task<MappedResult> {
      MappedResult out;
      co_await test(in, &out);
      co_return out;
    }(&in, test);
  });
}

inline MappedResult mappingTests5780WithLocal(const std::string& addrStr,
                                              const std::optional<base::IP>& localIP,
                                              detectState& state) {
  return BlockOnTest(mappingTests5780OnLoop, addrStr, localIP, state);
}
inline MappedResult filteringTests5780WithLocal(const std::string& addrStr,
                                                const std::optional<base::IP>& localIP,
                                                detectState& state) {
  return BlockOnTest(filteringTests5780OnLoop, addrStr, localIP, state);
}
inline MappedResult mappingTestsRFC5389WithLocal(const std::string& addrStr,
                                                 const std::optional<base::IP>& localIP,
                                                 detectState& state) {
  return BlockOnTest(mappingTestsRFC5389OnLoop, addrStr, localIP, state);
}
inline MappedResult mappingTestsRFC3489WithLocal(const std::string& addrStr,
                                                 const std::optional<base::IP>& localIP,
                                                 detectState& state) {
  return BlockOnTest(mappingTestsRFC3489OnLoop, addrStr, localIP, state);
}

// One method's tests on `state`, as a detection runs them; an unknown method's error at
// once, a server that does not resolve fails every test (both behaviours inconclusive).
inline MappedResult tryRFCMethodWithLocal(const std::string& addrStr, const std::string& rfcMethod,
                                          const std::optional<base::IP>& localIP,
                                          detectState& state) {
  TestInputs in{{&TestRuntime(), &TestRuntime().NextLoop(),
                 std::chrono::steady_clock::now() + TestRuntime().stun_wait},
                &networkTypeOf(state.IPVersion, addrStr),
                {},
                localIP,
                &state};
  const bool known = rfcMethod == kRFC5780 || rfcMethod == kRFC5389 || rfcMethod == kRFC3489;
  if (known) {
    auto remote = resolveUDPAddr(*in.network, addrStr);
    if (remote.err) {
      state.NatMappingBehavior = kBehaviorInconclusive;
      state.NatFilteringBehavior = kBehaviorInconclusive;
      return {std::nullopt, remote.err};
    }
    in.server = remote.value;
  }
  return testing::BlockOn<MappedResult>(*in.env.loop, [&]() -> net::Task<MappedResult> {
    return [](const TestInputs* in, std::string method) -> net::Task<MappedResult> {
      MappedResult out;
      co_await tryRFCMethodOnLoop(in, method, &out);
      co_return out;
    }(&in, rfcMethod);
  });
}

// One detection; its associations wait at most one STUN wait for a descriptor slot.
inline base::Result<DetectResult> DetectWithLocal(const std::string& server,
                                                  const std::string& localIP,
                                                  const std::string& ipVersion) {
  const LoopEnv env{&TestRuntime(), &TestRuntime().NextLoop(),
                    std::chrono::steady_clock::now() + TestRuntime().stun_wait};
  return testing::BlockOn<base::Result<DetectResult>>(
      *env.loop, [&] { return DetectOnLoop(env, server, localIP, ipVersion); });
}

// VoteOnLoop on one of the process's loops, waited for here.
inline base::Result<DetectResult> Vote(const std::vector<std::string>& servers,
                                       const std::string& localIP, const std::string& ipVersion,
                                       const Detector& detect, std::chrono::milliseconds bound) {
  net::EventLoop& loop = TestRuntime().NextLoop();
  auto result = std::make_shared<std::promise<base::Result<DetectResult>>>();
  auto value = result->get_future();
  loop.Post([&loop, servers, localIP, ipVersion, detect, bound, result] {
    VoteOnLoop(TestRuntime(), loop, servers, localIP, ipVersion, detect, bound,
               [result](base::Result<DetectResult> r) { result->set_value(std::move(r)); });
  });
  return value.get();
}

// The vote over the default servers (DetectDefaultServersAsync), waited for here.
inline base::Result<DetectResult> DetectDefaultServersWithLocal(const std::string& localIP,
                                                                const std::string& ipVersion) {
  auto result = std::make_shared<std::promise<base::Result<DetectResult>>>();
  auto value = result->get_future();
  DetectDefaultServersAsync(
      TestRuntime(), localIP, ipVersion,
      [result](base::Result<DetectResult> r) { result->set_value(std::move(r)); });
  return value.get();
}

}  // namespace kestrelix::stuncheck
