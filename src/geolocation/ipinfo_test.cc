/*
 * Runs the lookup coroutines against a local HTTPS server that plays both services, and checks the
 * locations, requests, log lines and error texts. The fixture points both host variables at that
 * one server, which tells the services apart by the request target; Answers sets what each of them
 * returns. Most tests go through Locate, which waits for one lookup, so that the expectations are
 * plain sequential code. A LogCapture must exist before the lookup whose lines it collects. The
 * last test spawns its lookups on one loop itself, to see them run together.
 */
#include "geolocation/ipinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "geolocation/bound_client.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "support/block_on.h"
#include "support/https_peer.h"
#include "support/own_runtime.h"

namespace kestrelix::geolocation {
namespace {

using std::chrono::milliseconds;
using testing::TestCerts;
using testing::TestServer;

// Searched for in log lines and error texts, so it must be a text that cannot turn up there by
// chance.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
// Both targets are spelled out instead of being built from kZonePath and kIPDataPath, so a changed
// constant makes the tests fail.
constexpr char kZoneTarget[] = "/x/web-interface/zone";
constexpr char kIPDataTarget[] = "/ipdata/?datatype=xml";

// One lookup on a runtime of the test's own, waited for (its loop starts in the calling
// thread's network namespace).
base::Result<IPLocation> Locate(const base::ContextPtr& ctx, const HTTPClient& client) {
  testing::OwnRuntime own;
  net::EventLoop& loop = own.loop();
  return testing::BlockOn<base::Result<IPLocation>>(
      loop, [&] { return GetIPLocationWithClient(own.rt(), loop, ctx, client); });
}

// Collects log lines while it lives. The sink holds a pointer to this object, which the mutex
// member keeps from being copied or moved. The destructor removes whatever sink is set, so
// captures must not be nested: the end of the inner one would silence the outer one.
class LogCapture {
 public:
  LogCapture() {
    base::log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // The line is copied into a string of its own, as the view need not outlast the call.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::SetSinkForTest(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One server serves the whole suite, while the environment is set anew for each test: a test may
// change any of the four variables and the next SetUp overwrites them. They must be in place
// before a client is built, because NewIPInfoClient reads SSL_CERT_FILE at that moment.
class IPInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_) << "the test server did not start";
    setenv("SSL_CERT_FILE", TestCerts().ca().c_str(), 1);
    setenv("KESTRELIX_ZONE_HOST", srv().hostport().c_str(), 1);
    setenv("KESTRELIX_IPDATA_HOST", srv().hostport().c_str(), 1);
    setenv("KESTRELIX_IPDATA_TOKEN", kToken, 1);
  }
  void TearDown() override {
    for (const char* v : {"SSL_CERT_FILE", "KESTRELIX_ZONE_HOST", "KESTRELIX_IPDATA_HOST",
                          "KESTRELIX_IPDATA_TOKEN"}) {
      unsetenv(v);
    }
  }
  // Also forgets earlier requests, so that each test or table row counts its own from zero.
  void Answers(const nlohmann::json& zone, const nlohmann::json& ipdata) {
    srv().SetScript({{"routes", {{kZoneTarget, zone}, {kIPDataTarget, ipdata}}}});
    srv().ClearRequests();
  }

  static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  static inline std::unique_ptr<TestServer> server_;
  static TestServer& srv() { return *server_; }
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

nlohmann::json Ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }

const char kFullZone[] =
    R"({"code":0,"message":"0","ttl":1,"data":{"addr":"203.0.113.7","country":"中国",)"
    R"("province":"浙江","city":"杭州","isp":"电信","latitude":30.29,"zone_id":1}})";
// Every field but the country differs from kFullZone, so a result shows which service it came
// from.
const char kFullIPData[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><ret>ok</ret><ip>198.51.100.9</ip>"
    "<data><country>中国</country><region>广东</region><city>深圳</city><district>南山</district>"
    "<isp>联通</isp><zone>518000</zone></data></response>";

TEST_F(IPInfoTest, ServicesInTurn) {
  struct Case {
    const char* name;
    nlohmann::json zone, ipdata;
    IPLocation want;  // when err is empty
    std::string err;  // exact error text
    bool ipdataAsked;
    // Empty marks a row that must fail; if err is empty as well, only the part of the error about
    // the encoding is compared.
    std::string logMsg;  // the INFO line's message on success
  };
  const IPLocation fromZone{"203.0.113.7", "中国", "浙江", "杭州", "电信"};
  const IPLocation fromIPData{"198.51.100.9", "中国", "广东", "深圳", "联通"};
  const Case cases[] = {
      {"zone answers in full", Ok(kFullZone), Ok(kFullIPData), fromZone, "", false,
       "B站API获取地理位置信息成功"},
      {"zone code non-zero: IP-data asked, region becomes province",
       Ok(R"({"code":-412,"message":"请求被拦截"})"), Ok(kFullIPData), fromIPData, "", true,
       "IP138 API获取地理位置信息成功"},
      {"zone empty object: success with every field empty",
       Ok("{}"),
       Ok(kFullIPData),
       {},
       "",
       false,
       "B站API获取地理位置信息成功"},
      {"zone 412, IP-data ret OK in capitals",
       {{"status", 412}, {"body", "blocked"}},
       Ok("<r><ret>OK</ret></r>"),
       {},
       "获取IP地理位置信息失败: B站错误=API请求失败，状态码: 412, IP138错误=API返回错误: OK",
       true,
       ""},
      {"zone code non-zero, IP-data 500",
       Ok(R"({"code":-352,"message":"风控校验失败"})"),
       {{"status", 500}},
       {},
       "获取IP地理位置信息失败: B站错误=API返回错误: 风控校验失败, IP138错误=API请求失败，状态码: "
       "500",
       true,
       ""},
      {"zone code as text, IP-data not XML",
       Ok(R"({"code":"0"})"),
       Ok("{}"),
       {},
       "获取IP地理位置信息失败: B站错误=解析JSON响应失败: json: cannot unmarshal string into "
       "field biliApiResponse.code of type int, IP138错误=解析XML响应失败: EOF",
       true,
       ""},
      {"zone texts longer than 256 bytes are cut on a character boundary",
       Ok(R"({"code":0,"data":{"addr":")" + std::string(300, 'a') + R"(","isp":")" +
          Repeat("电", 100) + R"(","city":"\ud800杭"}})"),
       Ok(kFullIPData),
       {std::string(256, 'a'), "", "", "\xEF\xBF\xBD杭", Repeat("电", 85)},
       "",
       false,
       "B站API获取地理位置信息成功"},
      {"the services' messages are cut too",
       Ok(R"({"code":-1,"message":")" + std::string(300, 'm') + R"("})"),
       Ok("<r><ret>" + std::string(300, 'r') + "</ret></r>"),
       {},
       "获取IP地理位置信息失败: B站错误=API返回错误: " + std::string(256, 'm') +
           ", IP138错误=API返回错误: " + std::string(256, 'r'),
       true,
       ""},
      {"IP-data declares another encoding",
       Ok("<html></html>"),
       Ok("<?xml version=\"1.0\" encoding=\"GB2312\"?><r><ret>ok</ret></r>"),
       {},
       "",
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers(c.zone, c.ipdata);
    LogCapture log;
    auto r =
        Locate(base::Context::Background(), NewIPInfoClient(milliseconds(5000)).GetHTTPClient());
    const auto reqs = srv().Requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["target"], kZoneTarget);
    EXPECT_EQ(TestServer::Header(reqs[0], "User-Agent"), "virelquant/1.0");
    // The token belongs to the IP-data service alone; "<absent>" differs from an empty value,
    // which would mean that the header was sent.
    EXPECT_EQ(TestServer::Header(reqs[0], "Token"), "<absent>");
    ASSERT_EQ(reqs.size(), c.ipdataAsked ? 2u : 1u);
    if (c.ipdataAsked) {
      EXPECT_EQ(reqs[1]["target"], kIPDataTarget);
      EXPECT_EQ(TestServer::Header(reqs[1], "Token"), kToken);
      EXPECT_EQ(TestServer::Header(reqs[1], "User-Agent"), "virelquant/1.0");
    }
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    if (!c.logMsg.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      // Compared as text because IPLocation has no equality operator; a mismatch then also prints
      // every field.
      EXPECT_EQ(r.value.String(), c.want.String());
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_NE(log.Lines()[0].find("level=INFO msg=" + base::log::QuoteIfNeeded(c.logMsg) +
                                    " public_ip="),
                std::string::npos)
          << log.Lines()[0];
      EXPECT_NE(log.Lines()[0].find(base::log::QuoteIfNeeded(c.want.String())), std::string::npos)
          << log.Lines()[0];
      continue;
    }
    ASSERT_TRUE(r.err);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.text(), c.err);
    } else {
      EXPECT_NE(r.err.text().find("IP138错误=解析XML响应失败: xml: encoding \"GB2312\""),
                std::string::npos)
          << r.err.text();
    }
    EXPECT_TRUE(log.Lines().empty());  // the first service's failure is not logged by itself
  }
}

// Spells the logged line out, where ServicesInTurn derives its expectation from String and
// QuoteIfNeeded and would not notice a change in either. The newline right after the location
// shows that it is the last field.
TEST_F(IPInfoTest, LocationLineHoldsFieldNamesWithValues) {
  Answers(Ok(kFullZone), Ok(kFullIPData));
  LogCapture log;
  auto r = Locate(base::Context::Background(), NewIPInfoClient(milliseconds(5000)).GetHTTPClient());
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0];
  EXPECT_NE(line.find(" msg=B站API获取地理位置信息成功 public_ip=203.0.113.7 "
                      "location=\"{PublicIP:203.0.113.7 Country:中国 Province:浙江 City:杭州 "
                      "ISP:电信}\"\n"),
            std::string::npos)
      << line;
}

TEST_F(IPInfoTest, BothUnreachableGiveOneCombinedError) {
  setenv("KESTRELIX_ZONE_HOST", "127.0.0.1:1", 1);
  setenv("KESTRELIX_IPDATA_HOST", "127.0.0.1:1", 1);
  auto r = Locate(base::Context::Background(), NewIPInfoClient(milliseconds(5000)).GetHTTPClient());
  ASSERT_TRUE(r.err);
  const std::string want =
      "获取IP地理位置信息失败: B站错误=HTTP请求失败: Get "
      "\"https://127.0.0.1:1/x/web-interface/zone\": ";
  // A search from the end that may only match at position 0 is a test for the prefix; the cause
  // that follows is left open.
  EXPECT_EQ(r.err.text().rfind(want, 0), 0u) << r.err.text();
  EXPECT_NE(r.err.text().find(", IP138错误=HTTP请求失败: Get "
                              "\"https://127.0.0.1:1/ipdata/?datatype=xml\": "),
            std::string::npos)
      << r.err.text();
  EXPECT_EQ(r.err.text().find(kToken), std::string::npos);
}

TEST_F(IPInfoTest, ExpiredContextFailsBothAtOnce) {
  Answers(Ok(kFullZone), Ok(kFullIPData));
  // Built before the clock starts, so that reading the roots does not count towards the 250 ms.
  const IPInfoClient client = NewIPInfoClient(milliseconds(5000));
  // A negative timeout gives a context whose deadline has passed before the lookup begins. Both
  // services must still report it, and no request may reach the server.
  auto ctx = base::Context::WithTimeout(milliseconds(-1));
  const auto start = std::chrono::steady_clock::now();
  auto r = Locate(ctx, client.GetHTTPClient());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(250));
  ASSERT_TRUE(r.err);
  const std::string base = "https://" + srv().hostport();
  EXPECT_EQ(r.err.text(), "获取IP地理位置信息失败: B站错误=HTTP请求失败: Get \"" + base +
                              "/x/web-interface/zone\": context deadline exceeded, "
                              "IP138错误=HTTP请求失败: Get \"" +
                              base + "/ipdata/?datatype=xml\": context deadline exceeded");
  EXPECT_TRUE(srv().Requests().empty());
}

// Host settings are operator input: one that reaches beyond host[:port] fails the service
// instead of changing the path; an absent token is sent as an empty header.
TEST_F(IPInfoTest, SettingsFromTheEnvironment) {
  Answers(Ok(R"({"code":1,"message":"x"})"), Ok("<r><ret>ok</ret></r>"));
  LogCapture log;
  unsetenv("KESTRELIX_IPDATA_TOKEN");
  setenv("KESTRELIX_ZONE_HOST", (srv().hostport() + "/ipdata/?").c_str(), 1);
  auto r = Locate(base::Context::Background(), NewIPInfoClient(milliseconds(5000)).GetHTTPClient());
  ASSERT_FALSE(r.err) << r.err.text();
  auto reqs = srv().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], kIPDataTarget);
  EXPECT_EQ(TestServer::Header(reqs[0], "Token"), "");

  setenv("KESTRELIX_IPDATA_HOST", "a@b", 1);
  r = Locate(base::Context::Background(), NewIPInfoClient(milliseconds(5000)).GetHTTPClient());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(
      r.err.text(),
      "获取IP地理位置信息失败: B站错误=创建请求失败: parse \"https://" + srv().hostport() +
          "/ipdata/?/x/web-interface/zone\": invalid port \":" + std::to_string(srv().port()) +
          "/ipdata/?\" after host, "
          "IP138错误=解析URL失败: parse \"https://a@b/ipdata/\": user information is not "
          "allowed");

  // The limit of 10 s is kept as 10000 ms; equal addresses show that the second call built no new
  // client.
  const IPInfoClient& def = DefaultIPInfoClient();
  EXPECT_EQ(def.GetHTTPClient().timeout, milliseconds(10000));
  EXPECT_EQ(&def, &DefaultIPInfoClient());
}

// Reads the count from Linux's /proc. The label "Threads:" is 8 characters long, and stoi skips
// the blanks after it; -1 means that no such line was found.
int ThreadsOfProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The lookups of many links run at once on one loop: no thread per link, both services
// asked by each, and every request leaves from its own link's address.
TEST_F(IPInfoTest, ManyLinksAtOnceOnOneLoop) {
  // The failing zone service makes each lookup ask both, hence two requests per link at the end.
  Answers({{"status", 500}}, Ok(kFullIPData));
  LogCapture logs;
  const HTTPClient base = NewIPInfoClient(milliseconds(10000)).GetHTTPClient();
  ASSERT_FALSE(Locate(base::Context::Background(), base).err);  // warm
  // Drops the two requests of the warm-up, whose peer would otherwise be counted as one more link.
  srv().ClearRequests();
  testing::OwnRuntime own;
  net::EventLoop& loop = own.loop();
  // Taken once this test's runtime exists, so its own threads are in both counts.
  const int threadsBefore = ThreadsOfProcess();

  constexpr int kLinks = 32;
  std::atomic<int> ok{0};
  // Starts at the full number before the first spawn, so it reaches zero only with the last
  // lookup, and the promise is set exactly once.
  std::atomic<int> left{kLinks};
  std::promise<void> all;
  int threadsInFlight = 0;
  loop.Post([&] {
    for (int i = 0; i < kLinks; ++i) {
      const HTTPClient link = InterfaceBoundClient(base, "", "127.0.1." + std::to_string(i + 1));
      net::Spawn(GetIPLocationWithClient(own.rt(), loop, base::Context::Background(), link),
                 [&](base::Result<IPLocation> r) {
                   if (!r.err && r.value.PublicIP == "198.51.100.9") ++ok;
                   if (--left == 0) all.set_value();
                 });
    }
    // Counted inside the posted function, when every lookup has been started but the loop has had
    // no turn to carry them on.
    threadsInFlight = ThreadsOfProcess();
  });
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ok.load(), kLinks);
  EXPECT_EQ(threadsInFlight, threadsBefore);
  std::map<std::string, int> perPeer;
  for (const auto& req : srv().Requests()) ++perPeer[req["peer"].get<std::string>()];
  // 32 different peers with two requests each, 64 in all: a link that left from another's address
  // would make the map smaller and that peer's count larger.
  EXPECT_EQ(perPeer.size(), static_cast<std::size_t>(kLinks));
  for (const auto& [peer, n] : perPeer) EXPECT_EQ(n, 2) << peer;
}

}  // namespace
}  // namespace kestrelix::geolocation
