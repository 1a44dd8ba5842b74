// Interface binding with real sockets: a client namespace with two links, each leading to
// its own server namespace that holds the same "public" service address. Which server
// sees a request, and from which address, shows the path the connection took.
//
//   <p>-c: kxgca 10.71.1.2/24 (default route, metric 100)  <->  <p>-a: kxgac 10.71.1.1
//          kxgcb 10.71.2.2/24 (default route, metric 200)  <->  <p>-b: kxgbc 10.71.2.1
//   <p>-a and <p>-b: 198.51.100.10/32 on lo, a service on port 8443 each.
// <p> is "kxg" and this process's id.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "geolocation/bound_client.h"
#include "geolocation/ipinfo.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "support/block_on.h"
#include "support/https_peer.h"
#include "support/netns.h"
#include "support/own_runtime.h"

namespace kestrelix::geolocation {
namespace {

using testing::TestCerts;
using testing::TestServer;

constexpr char kService[] = "198.51.100.10:8443";
constexpr char kToken[] = "feedfacefeedfacefeedfacefeedface";

// One lookup on a runtime of the test's own, waited for (its loop starts in the calling
// thread's network namespace).
base::Result<IPLocation> Locate(const base::ContextPtr& ctx, const HTTPClient& client) {
  testing::OwnRuntime own;
  net::EventLoop& loop = own.loop();
  return testing::BlockOn<base::Result<IPLocation>>(
      loop, [&] { return GetIPLocationWithClient(own.rt(), loop, ctx, client); });
}

// Namespace names carry this process's id: other runs on the machine use their own.
const std::string kPrefix = "kxg" + std::to_string(getpid() % 100000);
const std::string kClientNs = kPrefix + "-c", kNsA = kPrefix + "-a", kNsB = kPrefix + "-b";

constexpr char kTeardown[] = R"(
for ns in $C $A $B; do ip netns del $ns 2>/dev/null; done
true
)";

constexpr char kSetup[] = R"(
set -e
for ns in $C $A $B; do ip netns add $ns; ip -n $ns link set lo up; done
ip link add kxgca netns $C type veth peer name kxgac netns $A
ip link add kxgcb netns $C type veth peer name kxgbc netns $B
ip -n $C addr add 10.71.1.2/24 dev kxgca
ip -n $C addr add 10.71.2.2/24 dev kxgcb
ip -n $A addr add 10.71.1.1/24 dev kxgac
ip -n $B addr add 10.71.2.1/24 dev kxgbc
for l in kxgca kxgcb; do ip -n $C link set $l up; done
ip -n $A link set kxgac up
ip -n $B link set kxgbc up
ip -n $C route add default via 10.71.1.1 dev kxgca metric 100
ip -n $C route add default via 10.71.2.1 dev kxgcb metric 200
ip -n $A addr add 198.51.100.10/32 dev lo
ip -n $B addr add 198.51.100.10/32 dev lo
ip -n $A route add default via 10.71.1.2
ip -n $B route add default via 10.71.2.2
for ns in $C $A $B; do ip netns exec $ns sysctl -qw net.ipv4.conf.all.rp_filter=0; done
)";

// Runs one of the scripts above with $C, $A and $B naming the three namespaces.
int RunScript(const char* script) {
  return std::system(("C=" + kClientNs + " A=" + kNsA + " B=" + kNsB + "\n" + script).c_str());
}

std::string ZoneAnswer(const std::string& province) {
  return R"({"code":0,"data":{"addr":"203.0.113.50","country":"中国","province":")" + province +
         R"(","city":"X","isp":"Y"}})";
}

class BoundClientNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    if (RunScript(kTeardown) != 0) {
    }  // leftovers of an earlier run, if any
    if (RunScript(kSetup) != 0) return;
    setenv("SSL_CERT_FILE", TestCerts().ca().c_str(), 1);
    a_ = std::make_unique<TestServer>(
        TestServer::Options().Netns(kNsA).Bind("198.51.100.10").Port(8443));
    b_ = std::make_unique<TestServer>(
        TestServer::Options().Netns(kNsB).Bind("198.51.100.10").Port(8443));
    a_->SetScript({{"routes",
                    {{"/x/web-interface/zone", {{"body", ZoneAnswer("A")}}},
                     {"/ipdata/", {{"status", 500}}}}}});
    b_->SetScript({{"routes",
                    {{"/x/web-interface/zone", {{"status", 412}}},
                     {"/ipdata/",
                      {{"body",
                        "<r><ret>ok</ret><ip>203.0.113.60</ip><data><region>B</region>"
                        "</data></r>"}}}}}});
    ready_ = true;
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    if (RunScript(kTeardown) != 0) {
    }  // leftovers of an earlier run, if any
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root and ip(8) network namespaces";
    a_->ClearRequests();
    b_->ClearRequests();
    setenv("KESTRELIX_ZONE_HOST", kService, 1);
    setenv("KESTRELIX_IPDATA_HOST", kService, 1);
    setenv("KESTRELIX_IPDATA_TOKEN", kToken, 1);
    base::log::Setup(base::log::Level::kDebug);
    base::log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::log::SetSinkForTest(nullptr);
    for (const char* v :
         {"KESTRELIX_ZONE_HOST", "KESTRELIX_IPDATA_HOST", "KESTRELIX_IPDATA_TOKEN"}) {
      unsetenv(v);
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  static inline bool ready_ = false;
  static inline std::unique_ptr<TestServer> a_, b_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(BoundClientNetnsTest, ConnectionsLeaveThroughTheNamedInterface) {
  const HTTPClient base = NewIPInfoClient(std::chrono::milliseconds(5000)).GetHTTPClient();
  struct Case {
    const char* name;
    std::string iface, localIP;
    std::string wantProvince;  // which side answered
    std::string wantPeer;
    // The client's TLS session cache holds the latest session for the service's address:
    // the other side never issued it, so only the same side resumes it (the first
    // request of the case).
    bool wantResumed;
  };
  const Case cases[] = {
      {"unbound: the main route", "", "", "A", "10.71.1.2", false},
      {"bound by name and address", "kxgcb", "10.71.2.2", "B", "10.71.2.2", false},
      {"bound by name only (an interface without IPv4)", "kxgcb", "", "B", "10.71.2.2", true},
      {"address only: the main route from that address", "", "10.71.2.2", "A", "10.71.2.2", false},
  };
  const testing::NetnsScope in(kClientNs);
  ASSERT_TRUE(in.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_->ClearRequests();
    b_->ClearRequests();
    auto r = Locate(base::Context::Background(), InterfaceBoundClient(base, c.iface, c.localIP));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Province, c.wantProvince);
    const auto seen = c.wantProvince == "A" ? a_->Requests() : b_->Requests();
    const auto other = c.wantProvince == "A" ? b_->Requests() : a_->Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(other.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]["peer"], c.wantPeer);
      // The IP-data request after a failed zone request resumes the zone request's session.
      EXPECT_EQ(seen[i]["tls_resumed"], i == 0 ? c.wantResumed : true);
    }
  }
  for (const auto& line : Lines()) {
    EXPECT_EQ(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

TEST_F(BoundClientNetnsTest, RefusedBindingWarnsPerConnectionAndGoesAhead) {
  const HTTPClient base = NewIPInfoClient(std::chrono::milliseconds(5000)).GetHTTPClient();
  const testing::NetnsScope in(kClientNs);
  ASSERT_TRUE(in.ok());
  // The zone service on the main route answers 500 here, so both services are asked:
  // two connections, two WARN lines, and the lookup still runs from the local address.
  a_->SetScript(
      {{"routes",
        {{"/x/web-interface/zone", {{"status", 500}}},
         {"/ipdata/", {{"body", "<r><ret>ok</ret><data><region>A</region></data></r>"}}}}}});
  auto r = Locate(base::Context::Background(), InterfaceBoundClient(base, "kxgnone0", "10.71.2.2"));
  a_->SetScript({{"routes",
                  {{"/x/web-interface/zone", {{"body", ZoneAnswer("A")}}},
                   {"/ipdata/", {{"status", 500}}}}}});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.Province, "A");
  const auto seen = a_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) EXPECT_EQ(req["peer"], "10.71.2.2");
  EXPECT_EQ(TestServer::Header(seen[1], "Token"), kToken);

  int warns = 0;
  for (const auto& line : Lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    if (line.find("level=WARN") == std::string::npos) continue;
    ++warns;
    EXPECT_NE(line.find(" msg=绑定网卡失败，将使用默认出口 interface=kxgnone0 error=\"No such "
                        "device\"\n"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(warns, 2);
}

}  // namespace
}  // namespace kestrelix::geolocation
