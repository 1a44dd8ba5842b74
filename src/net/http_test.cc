/*
 * Drives the HTTP client against a loopback server and checks both the result handed back and the
 * requests the server recorded. Each request goes through Send, which blocks on FetchOnLoop with a
 * fresh event loop, while the budgets and the resolver are shared by the whole process. One test
 * walks a table of client settings; the other compares the raw header text two clients put on the
 * wire.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http_async.h"
#include "net/resolver.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/http_server.h"

namespace kestrelix::net {
namespace {

using std::chrono::milliseconds;

using testing::HttpReply;
using testing::LoopbackHttpServer;
using testing::ReceivedHttpRequest;

// Sends `req` on a loop of its own with the process's budgets and resolver.
base::Result<HttpResponse> Send(const HttpClient& client, const HttpRequest& req) {
  // Declared before the runtime that keeps a pointer to it, so it is destroyed after that runtime.
  EventLoop loop;
  Runtime rt({&loop}, ProcessFdBudget(), ProcessBodyBudget(), ProcessResolver());
  return testing::BlockOn<base::Result<HttpResponse>>(
      loop, [&] { return FetchOnLoop(rt, loop, client, req, nullptr); });
}

TEST(HttpClientTest, EachSettingOfTheClient) {
  // The handler captures this by reference because the port is known only once the server exists.
  // No request is sent before the assignment below.
  int port = 0;
  LoopbackHttpServer srv(
      [&](const ReceivedHttpRequest& s) { return testing::ClientTestRoute(s, port); });
  port = srv.port();
  ASSERT_NE(port, 0);
  const auto url = [&](const std::string& host, const std::string& t) { return srv.URL(host, t); };
  HttpClient plain;
  plain.timeout = milliseconds(5000);
  // Each client is a copy taken at this point, so a later change to its source does not reach it.
  // The copy order therefore matters.
  HttpClient follow = plain;
  follow.redirects.max = 3;
  HttpClient sameHost = follow;
  sameHost.redirects.sameHost = true;
  HttpClient httpsOnly = plain;
  httpsOnly.schemes = {"https", "ftp"};
  HttpClient small = plain;
  small.maxBodyBytes = 10;
  // The settings LAN peers' URLs are fetched with.
  HttpClient peer = sameHost;
  peer.urls = URLPolicy::kPeer;
  peer.errors = ErrorStyle::kPlainURL;
  HttpClient smallPeer = peer;
  smallPeer.maxBodyBytes = 10;

  struct Case {
    const char* name;
    // A reference, so the clients above must outlive the table.
    const HttpClient& client;
    std::string method, url, body;
    std::string err;  // exact; empty: success
    // This and the fields after it are read only when err is empty; failing rows fill them with 0
    // and empty strings.
    int status;
    // An echoed body is method, colon, request body: "GET:" after a redirected POST shows that the
    // method changed and k=v was dropped.
    std::string respBody, bodyErr;
  } cases[] = {
      {"POST sends its body", plain, "POST", url("127.0.0.1", "/echo"), "k=v", "", 200, "POST:k=v",
       ""},
      {"names go through the run's resolver", plain, "GET", url("localhost", "/n"), "", "", 200,
       "/n", ""},
      {"no redirects: the 302 is the answer", plain, "GET", url("127.0.0.1", "/to-self"), "", "",
       302, "moved", ""},
      {"a followed redirect", follow, "GET", url("127.0.0.1", "/to-self"), "", "", 200, "GET:", ""},
      {"a POST redirected by 302 becomes a GET", follow, "POST", url("127.0.0.1", "/to-self"),
       "k=v", "", 200, "GET:", ""},
      {"same host only", sameHost, "GET", url("127.0.0.1", "/to-localhost"), "",
       "Get \"" + url("localhost", "/echo") + "\": refused redirect to another host", 0, "", ""},
      {"allow-list without http", httpsOnly, "GET", url("127.0.0.1", "/x"), "",
       "Get \"" + url("127.0.0.1", "/x") + "\": unsupported protocol scheme \"http\"", 0, "", ""},
      {"body cap", small, "GET", url("127.0.0.1", "/big"), "", "", 200, "",
       "response body larger than 10 bytes"},
      {"peer: a followed redirect", peer, "GET", url("127.0.0.1", "/to-self"), "", "", 200,
       "GET:", ""},
      {"peer: same host only", peer, "GET", url("127.0.0.1", "/to-localhost"), "",
       "GET " + url("127.0.0.1", "/to-localhost") + ": redirect to " + url("localhost", "/echo") +
           " refused: only http and https on the same host",
       0, "", ""},
      {"peer: another scheme", peer, "GET", "file:///etc/hostname", "",
       "unsupported URL scheme: only http and https are fetched", 0, "", ""},
      {"peer: the body cap fails the request", smallPeer, "GET", url("127.0.0.1", "/big"), "",
       "response body exceeds 10 bytes", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.body;
    auto r = Send(c.client, req);
    if (!c.err.empty()) {
      // An unexpected success fails here too, since its error text would be empty.
      EXPECT_EQ(r.err.text(), c.err);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(r.value.body, c.respBody);
    // An oversized body leaves the plain client's request successful with status 200 and reports
    // the cap here; with the peer settings it becomes r.err instead.
    EXPECT_EQ(r.value.bodyErr.text(), c.bodyErr);
  }
  // The allow-list case never connected; every other case did.
  for (const auto& s : srv.ParsedRequests()) EXPECT_NE(s.target, "/x");
}

TEST(HttpClientTest, HeaderNamesAsWrittenAndAcceptOfTheClient) {
  LoopbackHttpServer srv([](const ReceivedHttpRequest& s) { return HttpReply(200, s.target); });
  ASSERT_NE(srv.port(), 0);
  HttpClient asWritten;
  asWritten.timeout = milliseconds(5000);
  asWritten.accept = "*/*";
  asWritten.canonicalHeaderNames = false;
  HttpClient canonical;
  canonical.timeout = milliseconds(5000);
  // Send returns only after the reply, so this order fixes seen[0] as asWritten and seen[1] as
  // canonical.
  for (const HttpClient* c : {&asWritten, &canonical}) {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/h";
    req.headers = {{"SOAPACTION", "\"x#y\""}};
    auto r = Send(*c, req);
    ASSERT_FALSE(r.err) << r.err.text();
  }
  const auto seen = srv.ParsedRequests();
  ASSERT_EQ(seen.size(), 2u);
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(seen[0].head.find("\r\nSOAPACTION: \"x#y\""), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nAccept: */*"), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[1].head.find("\r\nSoapaction: \"x#y\""), std::string::npos) << seen[1].head;
  // The bare word also rules out longer names such as Accept-Encoding.
  EXPECT_EQ(seen[1].head.find("Accept"), std::string::npos) << seen[1].head;
}

}  // namespace
}  // namespace kestrelix::net
