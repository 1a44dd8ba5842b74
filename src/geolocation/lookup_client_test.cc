// The lookups' client: net's HTTP client with the settings NewIPInfoClient gives it,
// against the scriptable HTTPS peer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "geolocation/bound_client.h"
#include "geolocation/ipinfo.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/tls_roots.h"
#include "support/block_on.h"
#include "support/https_peer.h"
#include "support/own_runtime.h"

namespace kestrelix::geolocation {
namespace {

using std::chrono::milliseconds;
using testing::TestCerts;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// SSL_CERT_FILE is set before the client is made so that its roots can include the test CA. The
// variable stays set for the whole process afterwards, so a test that wants a client without that
// CA has to unset it first.
HTTPClient TestClient(milliseconds timeout = milliseconds(5000)) {
  setenv("SSL_CERT_FILE", TestCerts().ca().c_str(), 1);
  return NewIPInfoClient(timeout).GetHTTPClient();
}

// Blocks the calling thread until the GET has ended and hands back the body or the error. The
// lambda captures by reference, which works because BlockOn returns its result before these locals
// go away. It moves the headers out, so it is good for a single call.
base::Result<std::string> Get(const HTTPClient& client, const std::string& url,
                              const base::ContextPtr& ctx = base::Context::Background(),
                              std::map<std::string, std::string> headers = {}) {
  // Each call has its own runtime and event loop, so several threads can call Get with the same
  // client, as ConcurrentRequestsShareOneClient does.
  testing::OwnRuntime own;
  net::EventLoop& loop = own.loop();
  return testing::BlockOn<base::Result<std::string>>(loop, [&] {
    return doHTTPRequest(own.rt(), loop, ctx, client, "GET", url, std::move(headers));
  });
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Two requests have to succeed, by address and by name, before the failures mean anything: they
// show that the client does trust the test CA. Each failing case then breaks one condition of the
// check.
TEST(HTTPClient, VerifiesTheServerAgainstSystemRootsPlusSSLCertFile) {
  TestServer good;
  good.Route("/", {{"body", "hello"}});
  TestServer rogue(TestServer::Options().Cert("rogue"));
  rogue.Route("/", {{"body", "hello"}});
  TestServer unnamed(TestServer::Options().Bind("127.0.0.3"));  // not in the certificate
  unnamed.Route("/", {{"body", "hello"}});

  const HTTPClient client = TestClient();
  auto ok = Get(client, "https://" + good.hostport() + "/");
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value, "hello");
  auto byName = Get(client, "https://" + good.hostport("localhost") + "/");
  EXPECT_FALSE(byName.err) << byName.err.text();

  struct Case {
    const char* name;
    HTTPClient client;
    std::string url;
  };
  // The order matters: the third case below builds its client inside the array, after this line,
  // and so without the test CA. The first two cases reuse the client made while the variable was
  // set, so they fail for the server's certificate and not for a missing root.
  unsetenv("SSL_CERT_FILE");
  const Case failing[] = {
      {"signed by an unknown CA", client, "https://" + rogue.hostport() + "/"},
      {"host not named by the certificate", client,
       "https://" + unnamed.hostport("127.0.0.3") + "/"},
      {"test CA not trusted without SSL_CERT_FILE",
       NewIPInfoClient(milliseconds(5000)).GetHTTPClient(), "https://" + good.hostport() + "/"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.client, c.url);
    ASSERT_TRUE(r.err);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the text comes from the TLS layer, and the next check pins it down only loosely.
    EXPECT_EQ(r.err.text().rfind("HTTP请求失败: Get \"" + c.url + "\": ", 0), 0u) << r.err.text();
    EXPECT_TRUE(Contains(r.err.text(), "certificate") || Contains(r.err.text(), "SSL"))
        << r.err.text();
  }
  // The two requests are the successful ones. The last failing case also went to this server, but
  // its handshake broke off before a request was sent.
  EXPECT_EQ(good.Requests().size(), 2u);
}

TEST(HTTPClient, IgnoresProxySettingsOfTheEnvironment) {
  TestServer srv;
  srv.Route("/", {{"body", "direct"}});
  const HTTPClient client = TestClient();
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // Nothing is expected to listen on port 1 of the loopback address, so a client that obeyed one
    // of these variables for this URL would fail instead of getting "direct".
    setenv(var, "http://127.0.0.1:1", 1);
  }
  auto r = Get(client, "https://" + srv.hostport() + "/");
  // The variables are removed before the assertion, because a failing ASSERT returns from the test
  // and would leave them set for the tests that run later in this process.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(var);
  }
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "direct");
}

// Builds a chain /hop0 -> /hop1 -> ... -> /hopN (200).
nlohmann::json Chain(int redirects) {
  nlohmann::json routes;
  for (int i = 0; i < redirects; ++i) {
    // Even hops answer 302 and odd ones 307, so a chain of two or more covers both codes. Chain(2)
    // gives /hop0 (302 to /hop1), /hop1 (307 to /hop2) and /hop2 with the body "end".
    routes["/hop" + std::to_string(i)] = {
        {"status", i % 2 ? 307 : 302}, {"headers", {{"Location", "/hop" + std::to_string(i + 1)}}}};
  }
  routes["/hop" + std::to_string(redirects)] = {{"body", "end"}};
  return {{"routes", routes}};
}

// Checks both sides of the limit: a chain of kMaxRedirects hops reaches its end, and one hop more
// fails. The error names the URL that was not fetched any more, not the one first asked for.
TEST(HTTPClient, FollowsAtMostTenRedirects) {
  TestServer srv;
  const HTTPClient client = TestClient();
  const std::string base = "https://" + srv.hostport();

  srv.SetScript(Chain(kMaxRedirects));
  auto ten = Get(client, base + "/hop0");
  ASSERT_FALSE(ten.err) << ten.err.text();
  EXPECT_EQ(ten.value, "end");

  srv.SetScript(Chain(kMaxRedirects + 1));
  srv.ClearRequests();
  auto eleven = Get(client, base + "/hop0");
  ASSERT_TRUE(eleven.err);
  EXPECT_EQ(eleven.err.text(),
            "HTTP请求失败: Get \"" + base + "/hop11\": stopped after 10 redirects");
  // The first request plus ten followed redirects make 11, /hop0 to /hop10. The redirect to /hop11
  // is the eleventh and is refused without a request.
  EXPECT_EQ(srv.Requests().size(), 11u);

  // A page that redirects to itself is stopped by the same count, after the same 11 requests.
  srv.Route("/loop", {{"status", 301}, {"headers", {{"Location", "/loop"}}}});
  srv.ClearRequests();
  auto loop = Get(client, base + "/loop");
  ASSERT_TRUE(loop.err);
  EXPECT_TRUE(Contains(loop.err.text(), "stopped after 10 redirects")) << loop.err.text();
  EXPECT_EQ(srv.Requests().size(), 11u);
}

TEST(HTTPClient, RedirectsOnlyToHTTPAndHTTPS) {
  TestServer srv;
  const HTTPClient client = TestClient();
  // The route is replaced for each target, so the same path /r leads to another scheme every time.
  for (const std::string target :
       {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1:70/", "dict://h/"}) {
    SCOPED_TRACE(target);
    srv.Route("/r", {{"status", 302}, {"headers", {{"Location", target}}}});
    auto r = Get(client, "https://" + srv.hostport() + "/r");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Contains(r.err.text(), "unsupported protocol scheme")) << r.err.text();
  }
  // A 3xx without a Location is an answer like any other; its body is not read.
  srv.Route("/r", {{"status", 302}, {"body", "x"}});
  auto r = Get(client, "https://" + srv.hostport() + "/r");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "API请求失败，状态码: 302");
}

// An answer read over TLS never leads to one read in the clear: a redirect from https to
// http fails the request before any plain connection, and the refused URL in the error
// is cut like every peer text.
TEST(HTTPClient, RefusesARedirectFromHTTPSToHTTP) {
  TestServer tls;
  TestServer plain(TestServer::Options().Plain());
  plain.Route("/zone", {{"body", "from plain http"}});
  const HTTPClient client = TestClient();
  const std::string longPath = "/" + std::string(400, 'p');
  struct Case {
    std::string location;
    std::string shownURL;
  } cases[] = {
      {"http://" + plain.hostport() + "/zone", "http://" + plain.hostport() + "/zone"},
      {"HTTP://" + plain.hostport() + "/zone", "http://" + plain.hostport() + "/zone"},
      {"http://" + plain.hostport() + longPath,
       ("http://" + plain.hostport() + longPath).substr(0, base::kMaxPeerTextBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    tls.Route("/r", {{"status", 302}, {"headers", {{"Location", c.location}}}});
    auto r = Get(client, "https://" + tls.hostport() + "/r");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(),
              "HTTP请求失败: Get \"" + c.shownURL + "\": refused redirect from https to http");
  }
  // The plain server saw no request from any of the cases, so the refusal came before the redirect
  // was followed. This has to be checked before the direct request below, which does reach that
  // server.
  EXPECT_TRUE(plain.Requests().empty());
  // Plain http to plain http stays allowed (the scheme never got weaker).
  auto direct = Get(client, "http://" + plain.hostport() + "/zone");
  ASSERT_FALSE(direct.err) << direct.err.text();
  EXPECT_EQ(direct.value, "from plain http");
}

// The token must not follow a redirect to a host (or scheme) the caller did not name.
TEST(HTTPClient, HeadersOtherThanUserAgentStayWithTheOrigin) {
  TestServer srv;
  const HTTPClient client = TestClient();
  // The first redirect is relative and stays on the same origin. The second goes to the same
  // server and port under the name localhost, which counts as another host although the same
  // process answers, so all three requests land in one log.
  srv.SetScript({{"routes",
                  {{"/same", {{"status", 302}, {"headers", {{"Location", "/cross"}}}}},
                   {"/cross",
                    {{"status", 302},
                     {"headers", {{"Location", "https://" + srv.hostport("localhost") + "/end"}}}}},
                   {"/end", {{"body", "ok"}}}}}});
  auto r = Get(client, "https://" + srv.hostport() + "/same", base::Context::Background(),
               {{"token", "0123456789abcdef0123456789abcdef"}, {"User-Agent", "virelquant/1.0"}});
  ASSERT_FALSE(r.err) << r.err.text();
  const auto reqs = srv.Requests();
  // This must be an ASSERT, since the lines below index the three entries.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(TestServer::Header(reqs[0], "Token"), "0123456789abcdef0123456789abcdef");
  // Still the origin the caller named, so the token is kept; the next request, under the other
  // host name, goes without it.
  EXPECT_EQ(TestServer::Header(reqs[1], "Token"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(TestServer::Header(reqs[2], "Token"), "<absent>");
  EXPECT_EQ(TestServer::Header(reqs[2], "User-Agent"), "virelquant/1.0");
}

TEST(HTTPClient, HeaderNamesAreCanonicalAndValuesChecked) {
  EXPECT_EQ(net::CanonicalHeaderKey("token"), "Token");
  EXPECT_EQ(net::CanonicalHeaderKey("user-AGENT"), "User-Agent");
  // A space cannot occur in a header name, so the key is returned unchanged instead of being put
  // in canonical form.
  EXPECT_EQ(net::CanonicalHeaderKey("x y"), "x y");

  TestServer srv;
  srv.Route("/", {{"body", "ok"}});
  const HTTPClient client = TestClient();
  const std::string url = "https://" + srv.hostport() + "/";
  // A header with an empty value is sent as an empty header, not dropped. Header() tells the two
  // apart: "" for present but empty, "<absent>" for missing.
  auto empty = Get(client, url, base::Context::Background(), {{"token", ""}});
  ASSERT_FALSE(empty.err) << empty.err.text();
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(TestServer::Header(srv.Requests()[0], "Token"), "");
  // The client adds no Accept header of its own.
  EXPECT_EQ(TestServer::Header(srv.Requests()[0], "Accept"), "<absent>");

  // A value that would smuggle another header is refused before anything is sent, and
  // the value itself stays out of the error.
  auto bad = Get(client, url, base::Context::Background(), {{"token", "s3cret\r\nX-Evil: 1"}});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text(),
            "HTTP请求失败: Get \"" + url + "\": invalid header field value for \"Token\"");
  // The count is still that of the earlier request, so the refused one never reached the server.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(HTTPClient, AnswersAreBoundedAndBodiesReadOnlyFor200) {
  TestServer srv;
  const HTTPClient client = TestClient();
  const std::string url = "https://" + srv.hostport() + "/";
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string err;  // exact; empty: success
    // Expected body length, compared only when the case succeeds.
    std::size_t size;
  };
  // The body bound is inclusive: kMaxBodyBytes passes and one byte more fails. The large error
  // page, 16 times the bound, yields only its status error, which shows that the bound is not
  // applied to it. The three header values add up to 270000 bytes, over the 262144 limit, while
  // two of them (180000) would still fit.
  const Case cases[] = {
      {"exactly the bound", {{"body", "a"}, {"repeat", kMaxBodyBytes}}, "", kMaxBodyBytes},
      {"one byte more",
       {{"body", "a"}, {"repeat", kMaxBodyBytes + 1}},
       "读取响应失败: response body larger than 65536 bytes",
       0},
      {"truncated", {{"body", "abc"}, {"truncate", true}}, "读取响应失败: ", 0},
      {"large error page not read",
       {{"status", 500}, {"body", "e"}, {"repeat", 16 * kMaxBodyBytes}},
       "API请求失败，状态码: 500",
       0},
      {"412", {{"status", 412}}, "API请求失败，状态码: 412", 0},
      {"empty 200", {{"body", ""}}, "", 0},
      {"endless headers",
       {{"headers",
         {{"X-A", std::string(90000, 'a')},
          {"X-B", std::string(90000, 'b')},
          {"X-C", std::string(90000, 'c')}}}},
       "HTTP请求失败: Get \"" + url + "\": response headers larger than 262144 bytes",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Route("/", c.answer);
    auto r = Get(client, url);
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value.size(), c.size);
    } else {
      ASSERT_TRUE(r.err);
      // Only the beginning is compared, so the truncated case can give the fixed prefix and leave
      // the wording after it open.
      EXPECT_EQ(r.err.text().substr(0, c.err.size()), c.err);
    }
  }
}

// One limit spans waiting for the answer and reading the body. The prefix of the error tells in
// which of the two phases the time ran out.
TEST(HTTPClient, TimeLimitCoversTheWholeRequest) {
  TestServer srv;
  constexpr auto kLimit = milliseconds(2000);
  const HTTPClient client = TestClient(kLimit);
  const std::string url = "https://" + srv.hostport() + "/";
  struct Case {
    const char* name;
    nlohmann::json answer;
    const char* prefix;
  };
  const Case cases[] = {
      {"slow to answer", {{"body", "x"}, {"delay", 6}}, "HTTP请求失败: Get \""},
      {"slow body", {{"body", "x"}, {"drip", 6}}, "读取响应失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Route("/", c.answer);
    const auto start = Clock::now();
    auto r = Get(client, url);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().rfind(c.prefix, 0), 0u) << r.err.text();
    EXPECT_TRUE(Contains(r.err.text(), "timed out")) << r.err.text();
    // With a limit of 2000 ms the accepted range is from 1950 ms to just under 4500 ms. The lower
    // end shows that the request did not fail early for another reason.
    EXPECT_GE(took, kLimit - milliseconds(50));
    EXPECT_LT(took, kLimit + milliseconds(2500));  // well before the server would answer
  }
}

TEST(HTTPClient, ContextAbortsRequestsPromptly) {
  TestServer srv;
  srv.Route("/", {{"body", "x"}, {"delay", 5}});
  // The client's own limit of 10 s and the server's delay of 5 s both lie far beyond the 400 ms
  // after which the contexts end, so a prompt return can only come from the context.
  const HTTPClient client = TestClient(milliseconds(10000));
  const std::string url = "https://" + srv.hostport() + "/";

  // Measured from the moment the context ends: the abort itself must be prompt.
  constexpr auto kPrompt = milliseconds(500);
  {  // cancelled while waiting for the answer
    // The hour is never reached; it merely gives a context that can be cancelled.
    auto ctx = base::Context::WithTimeout(std::chrono::hours(1));
    Clock::time_point cancelAt;
    std::thread canceler([&] {
      std::this_thread::sleep_for(milliseconds(400));
      // Written by the other thread and read here only after join(), which orders the two
      // accesses, so it needs no lock.
      cancelAt = Clock::now();
      ctx->Cancel();
    });
    auto r = Get(client, url, ctx);
    // Taken before the join so that waiting for the thread is not counted. The join itself must
    // come before the first ASSERT, because leaving the scope with a joinable thread would
    // terminate the process.
    const auto end = Clock::now();
    canceler.join();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "HTTP请求失败: Get \"" + url + "\": context canceled");
    EXPECT_LT(end - cancelAt, kPrompt);
  }
  {  // the deadline passes while waiting
    auto ctx = base::Context::WithTimeout(milliseconds(400));
    auto r = Get(client, url, ctx);
    const auto end = Clock::now();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "HTTP请求失败: Get \"" + url + "\": context deadline exceeded");
    // Counted from the context's own deadline, not from the start of the request, so the 400 ms of
    // waiting are left out.
    EXPECT_LT(end - ctx->Deadline(), kPrompt);
  }
  {  // already done: fails at once, nothing is sent
    // The earlier blocks left requests in the log, which would spoil the check that nothing was
    // sent.
    srv.ClearRequests();
    auto ctx = base::Context::WithTimeout(std::chrono::hours(1));
    ctx->Cancel();
    const auto start = Clock::now();
    auto r = Get(client, url, ctx);
    EXPECT_LT(Clock::now() - start, milliseconds(250));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "HTTP请求失败: Get \"" + url + "\": context canceled");
    EXPECT_TRUE(srv.Requests().empty());
  }
}

TEST(HTTPClient, ConcurrentRequestsShareOneClient) {
  TestServer srv;
  // The delay makes the eight requests overlap, so the client is really used by several threads at
  // once.
  srv.Route("/", {{"body", "x"}, {"delay", 0.2}});
  const HTTPClient client = TestClient();
  const std::string url = "https://" + srv.hostport() + "/";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The threads only count successes, and the one check runs after all of them have been
      // joined. The joins also keep the captured locals alive for as long as the threads use them.
      if (!Get(client, url).err) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// The lookups of different links resume the service's TLS session instead of a full
// handshake each, and still leave from their own addresses. Sessions go only to clients
// with the very roots the first handshake was checked against.
TEST(HTTPClient, LinksResumeTheServicesTLSSessions) {
  TestServer srv;
  srv.Route("/", {{"body", "x"}});
  const HTTPClient base = TestClient();
  ASSERT_TRUE(base.tlsSessions);
  HTTPClient noCache = InterfaceBoundClient(base, "", "127.0.0.4");
  // Only this copy loses the cache; base keeps its own, which the second and third link need in
  // order to resume.
  noCache.tlsSessions = nullptr;
  HTTPClient sameRootsAgain = InterfaceBoundClient(base, "", "127.0.0.5");
  // Reading the files again gives equal certificates but another roots object. The case below
  // expects a full handshake, so what counts is the identity of the roots, not their content.
  sameRootsAgain.roots = net::ReadTrustedRoots();  // the same files, read once more
  // Must stand between the two reads: the one above still sees the test CA, the one below does
  // not.
  unsetenv("SSL_CERT_FILE");
  HTTPClient untrusting = InterfaceBoundClient(base, "", "127.0.0.6");
  untrusting.roots = net::ReadTrustedRoots();  // without the test CA

  // The session cache is carried from one case to the next, so the cases cannot be reordered
  // freely or run alone. Building the array also calls TestClient(), which sets SSL_CERT_FILE
  // again; hence the unsetenv at the end of the test.
  struct Case {
    const char* name;
    HTTPClient client;
    bool resumed;
    bool fails;
  } cases[] = {
      // In order: the first request makes the session the others may resume.
      {"first link", InterfaceBoundClient(base, "", "127.0.0.1"), false, false},
      {"second link", InterfaceBoundClient(base, "", "127.0.0.2"), true, false},
      {"third link", InterfaceBoundClient(base, "", "127.0.0.3"), true, false},
      {"client without a cache", noCache, false, false},
      {"other roots with the same certificates", sameRootsAgain, false, false},
      {"another client's cache", InterfaceBoundClient(TestClient(), "", "127.0.0.7"), false, false},
      {"roots that do not trust the server", untrusting, false, true},
  };
  const std::string url = "https://" + srv.hostport() + "/";
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.client, url);
    if (c.fails) {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(Contains(r.err.text(), "certificate")) << r.err.text();
      // The failed handshake leaves no request behind, so `seen` is not raised for it.
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    const auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), ++seen);
    // The source address seen by the server shows that a resumed session did not bring along the
    // address of the link that created it.
    EXPECT_EQ(reqs.back()["peer"], c.client.localAddr);
    EXPECT_EQ(reqs.back()["tls_resumed"], c.resumed);
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kestrelix::geolocation
