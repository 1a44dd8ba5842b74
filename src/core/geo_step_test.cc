/*
 * Drives Executor::detectGeoLocation against a scripted local server and checks what reaches the
 * NetworkDetectResult and the log. Suite setup points the process environment at one server shared
 * by the tests. Each test then scripts the two service routes, runs the coroutine to its end on
 * the fixture's own loop, and inspects the record. Log output goes through a sink into a
 * mutex-guarded vector that starts empty for each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/executor.h"
#include "geolocation/ipinfo.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "support/block_on.h"
#include "support/https_peer.h"
#include "support/own_runtime.h"

namespace kestrelix::core {
namespace {

using testing::TestCerts;
using testing::TestServer;

// The step runs with the process's default client, so the test CA and the service hosts
// are in place before that client is first built.
class GeoStepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", TestCerts().ca().c_str(), 1);
    server_ = std::make_unique<TestServer>();
    // The host and port are read from the running server, so it has to be constructed before these
    // two variables are set.
    setenv("KESTRELIX_ZONE_HOST", server_->hostport().c_str(), 1);
    setenv("KESTRELIX_IPDATA_HOST", server_->hostport().c_str(), 1);
  }
  static void TearDownTestSuite() {
    server_.reset();
    for (const char* v : {"SSL_CERT_FILE", "KESTRELIX_ZONE_HOST", "KESTRELIX_IPDATA_HOST"}) {
      unsetenv(v);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(server_) << "the test server did not start";
    base::log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this fixture, so it is replaced while mu_ and lines_ still exist.
  void TearDown() override { base::log::SetSinkForTest(nullptr); }

  // With the default 500 the second route cannot supply a location, so a success has to come from
  // zoneBody.
  void Answers(const std::string& zoneBody, int ipdataStatus = 500) {
    server_->SetScript({{"routes",
                         {{"/x/web-interface/zone", {{"body", zoneBody}}},
                          {"/ipdata/", {{"status", ipdataStatus}}}}}});
  }
  // The step on the test's loop, waited for.
  void Detect(const base::ContextPtr& ctx, NetworkDetectResult& r) {
    net::EventLoop& loop = own_.loop();
    // The coroutine holds a raw pointer to the caller's record; blocking until it finishes keeps
    // that pointer valid throughout.
    testing::BlockOn<void>(loop, [&] { return exec_.detectGeoLocation(loop, ctx, &r); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The step binds its client to this name and address, so they must be ones that can reach the
  // local server.
  static NetworkDetectResult Loopback() {
    NetworkDetectResult r;
    r.Name = "lo";
    r.IPv4 = "127.0.0.1";
    return r;
  }

  // Declared before exec_, which is built from own_.rt() and is therefore also destroyed first.
  testing::OwnRuntime own_;
  const Executor exec_{own_.rt(), false, false, true, utils::PluginInfo{"kestrelix", "1.0.9"}};
  static inline std::unique_ptr<TestServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(GeoStepTest, WritesTheLocationAndFallsBackOnlyForAMissingAddress) {
  struct Case {
    const char* name;
    std::string zoneBody;
    std::string natExternal;
    std::string wantPublic;
  };
  const Case cases[] = {
      {"address from the service wins",
       R"({"code":0,"data":{"addr":"198.51.100.9","country":"中国","province":"广东",)"
       R"("city":"深圳","isp":"联通"}})",
       "203.0.113.7", "198.51.100.9"},
      {"no address: the NAT step's external address",
       R"({"code":0,"data":{"country":"中国","province":"广东","city":"深圳","isp":"联通"}})",
       "203.0.113.7", "203.0.113.7"},
      {"no address and none from NAT",
       R"({"code":0,"data":{"country":"中国","province":"广东","city":"深圳","isp":"联通"}})", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(c.zoneBody);
    NetworkDetectResult r = Loopback();
    r.IPv4ExternalIP = c.natExternal;
    Detect(base::Context::Background(), r);
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(r.PublicIP, c.wantPublic);
    EXPECT_EQ(r.Country, "中国");
    EXPECT_EQ(r.Province, "广东");
    EXPECT_EQ(r.City, "深圳");
    EXPECT_EQ(r.ISP, "联通");
  }
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  // Lines accumulate over all the cases, so the first is the start message of the first lookup.
  // The trailing newline in the pattern also proves that no field follows the name.
  EXPECT_NE(lines[0].find("level=INFO msg=开始IP地理位置查询 接口名称=lo\n"), std::string::npos)
      << lines[0];
}

TEST_F(GeoStepTest, FailureAppendsOneLineAndWritesNothingElse) {
  Answers("not json", 403);
  NetworkDetectResult r = Loopback();
  // Set so that a wrongly applied fallback would show up in PublicIP; RecordLookup returns on an
  // error before reaching it.
  r.IPv4ExternalIP = "203.0.113.7";
  Detect(base::Context::Background(), r);
  ASSERT_EQ(r.Errors.size(), 1u);
  // rfind with position 0 can match only at the start, making this a prefix check that leaves the
  // parser's own wording open.
  EXPECT_EQ(r.Errors[0].rfind(
                "IP地理位置查询失败: 获取IP地理位置信息失败: B站错误=解析JSON响应失败: ", 0),
            0u)
      << r.Errors[0];
  EXPECT_NE(r.Errors[0].find(", IP138错误=API请求失败，状态码: 403"), std::string::npos);
  EXPECT_EQ(r.PublicIP, "");  // no fallback after a failure
  EXPECT_EQ(r.Country, "");

  bool errorLine = false;
  for (const auto& l : Lines()) {
    if (l.find("level=ERROR msg=IP地理位置查询失败 接口名称=lo error=") != std::string::npos) {
      errorLine = true;
    }
  }
  EXPECT_TRUE(errorLine);
}

TEST_F(GeoStepTest, ExpiredContextFailsAtOnce) {
  Answers(R"({"code":0})");
  (void)geolocation::DefaultIPInfoClient();  // built before the clock starts
  NetworkDetectResult r = Loopback();
  // A negative timeout puts the deadline in the past before the step begins.
  auto ctx = base::Context::WithTimeout(std::chrono::milliseconds(-1));
  const auto start = std::chrono::steady_clock::now();
  Detect(ctx, r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_NE(r.Errors[0].find("B站错误=HTTP请求失败: Get "), std::string::npos) << r.Errors[0];
  // The pattern spans the join of both services' errors: the first ends with the deadline text,
  // and the second is a failed request too, not a bad status or body.
  EXPECT_NE(r.Errors[0].find("context deadline exceeded, IP138错误=HTTP请求失败: Get "),
            std::string::npos)
      << r.Errors[0];
}

}  // namespace
}  // namespace kestrelix::core
