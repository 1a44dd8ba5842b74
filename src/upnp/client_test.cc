/*
 * Exercises the description fetch and the client operations in two ways. The first tests run the
 * real fetcher, mostly against an HTTP server on loopback, and check what becomes of redirects,
 * bad answers, foreign schemes and silence. The last one puts a recording fetcher in place of the
 * network, which returns a prepared response, so that the limits and contents of requests can be
 * inspected without a gateway. In both, BlockOn waits for a coroutine's result on an event loop,
 * which keeps the test bodies sequential.
 */
#include "upnp/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/http_server.h"
#include "upnp/soap.h"

namespace kestrelix::upnp {
namespace {

using testing::HttpReply;
using testing::LoopbackHttpServer;

// The real description GET of `url`, not tied to an interface, waited for.
base::Result<RootDevice> Fetch(const std::string& url) {
  net::EventLoop loop;
  // The lambda may capture by reference because this function does not return before the task has
  // its result, so loop and url outlive it.
  return testing::BlockOn<base::Result<RootDevice>>(loop, [&] {
    return FetchRootDevice(loop, MultiFetcher(net::Runtime::Process()), url, nullptr,
                           kDescriptionTimeout);
  });
}

// The control URL is relative on purpose, so that a test can check what it is resolved against.
const std::string kDesc =
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>GW</friendlyName>"
    "<serviceList><service><serviceType>t</serviceType><controlURL>/ctl</controlURL></service>"
    "</serviceList></device></root>";

TEST(FetchRootDeviceTest, ReadsADescriptionAndFollowsHttpRedirects) {
  LoopbackHttpServer srv([](const std::string& req) {
    // The space after the path makes the prefix match the whole request target. Any other path,
    // /desc.xml included, gets the description, so a result without an error shows that the
    // redirect was followed.
    if (req.rfind("GET /moved ", 0) == 0) return HttpReply(302, "", "Location: /desc.xml\r\n");
    return HttpReply(200, kDesc);
  });
  auto r = Fetch(srv.URL("/moved"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.device.friendlyName, "GW");
  // Relative URLs resolve against the LOCATION URL as given.
  EXPECT_EQ(ResolveControlURL(r.value, r.value.device.services.at(0)), srv.URL("/ctl"));
}

TEST(FetchRootDeviceTest, FailedFetches) {
  struct Case {
    const char* name;
    std::string reply;
    const char* errPart;
  } cases[] = {
      {"404", HttpReply(404, kDesc), "HTTP status 404"},
      {"204", HttpReply(204, ""), "HTTP status 204"},
      {"redirect to file", HttpReply(301, "", "Location: file:///etc/hostname\r\n"), "GET"},
      {"redirect to another host",
       HttpReply(302, "", "Location: http://127.0.0.2:9999/admin/reboot?x=1\r\n"), "refused"},
      {"body over 1 MiB", HttpReply(200, std::string(kMaxDescriptionBody + 1, ' ')), "exceeds"},
      {"chunked body over 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(kMaxDescriptionBody + 1, ' ') + "\r\n0\r\n\r\n",
       "exceeds"},
      {"not a description", HttpReply(200, "<html/>"), "root element"},
  };
  for (const Case& c : cases) {
    // A new server for each case, so the request count below belongs to this case alone.
    LoopbackHttpServer srv([&](const std::string&) { return c.reply; });
    auto r = Fetch(srv.URL("/d.xml"));
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.text().find(c.errPart), std::string::npos) << c.name << ": " << r.err.text();
    EXPECT_EQ(srv.Requests().size(), 1u) << c.name;  // a refused redirect is not followed
  }
}

TEST(FetchRootDeviceTest, NeverReadsOtherSchemes) {
  for (const char* u : {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1:1/x"}) {
    auto r = Fetch(u);
    ASSERT_TRUE(r.err) << u;
    // The text shows that the scheme itself was turned down, not that a connection or a file read
    // was tried and failed.
    EXPECT_NE(r.err.text().find("only http and https"), std::string::npos) << r.err.text();
  }
}

TEST(FetchRootDeviceTest, GivesUpOnASilentServerAtItsLimit) {
  LoopbackHttpServer srv([](const std::string&) { return std::string(); });
  const auto start = std::chrono::steady_clock::now();
  auto r = Fetch(srv.URL("/d.xml"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.err);
  // With a limit of 3000 ms the fetch must take between 2900 and 5000 ms. The lower bound tells a
  // real time-out from an early failure, and the upper one leaves room for a slow machine.
  EXPECT_GE(took, kDescriptionTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, kDescriptionTimeout + std::chrono::seconds(2));
}

// The client on a loop, with a fetcher that records what it is asked and answers from the
// case: each request's limit is cut to what is left of the deadline, one with nothing
// left is never sent, and requests and answers read as the blocking ones do.
TEST(ClientOnLoopTest, RequestsThroughTheFetcher) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  struct Sent {
    net::HttpClient client;
    net::HttpRequest req;
  };
  const std::string soapOK =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:R>"
      "<NewExternalIPAddress>198.51.100.9</NewExternalIPAddress></u:R></s:Body></s:Envelope>";
  // The link's address must turn up as the local address of each request sent, which shows that
  // the operation passed its link on.
  Link via;
  via.ifname = "eth0";
  via.local = *base::IP::Parse("10.0.0.2");
  const ConnectionClient conn{"urn:schemas-upnp-org:service:WANIPConnection:1",
                              "http://10.0.0.1:5000/ctl", "", via};
  struct Case {
    const char* name;
    const char* op;  // "fetch", "soap" or "search"
    // Added to the clock when the operation starts. At 1000 the deadline is nearer than the
    // description's own 3000 ms and wins, at 15000 the own limit wins, and -1 is a deadline
    // already passed.
    milliseconds left;
    net::HttpResponse reply;
    std::string want;    // the value, or the error's text
    milliseconds limit;  // the limit the request was given; 0: none sent
  } cases[] = {
      {"description cut to what is left",
       "fetch",
       milliseconds(1000),
       {200, kDesc, {}},
       "GW",
       milliseconds(1000)},
      {"description at its own limit",
       "fetch",
       milliseconds(15000),
       {200, kDesc, {}},
       "GW",
       kDescriptionTimeout},
      {"description not found",
       "fetch",
       milliseconds(15000),
       {404, "", {}},
       "GET http://10.0.0.1:5000/d.xml: HTTP status 404",
       kDescriptionTimeout},
      {"description after the deadline",
       "fetch",
       milliseconds(-1),
       {},
       "GET: UPnP time limit reached",
       milliseconds(0)},
      {"address", "soap", milliseconds(15000), {200, soapOK, {}}, "198.51.100.9", kSoapTimeout},
      {"address fault",
       "soap",
       milliseconds(15000),
       {500, "<html/>", {}},
       "SOAP request got HTTP status 500: SOAP answer: root element is not a SOAP Envelope",
       kSoapTimeout},
      {"address after the deadline",
       "soap",
       milliseconds(-1),
       {},
       "SOAP: UPnP time limit reached",
       milliseconds(0)},
      {"search after the deadline",
       "search",
       milliseconds(-1),
       {},
       "ssdp search: UPnP time limit reached",
       milliseconds(0)},
  };
  net::EventLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sent> sent;
    const net::HttpResponse reply = c.reply;
    // The fetcher is a coroutine lambda, whose captures live in the lambda object and not in the
    // coroutine's frame. The client declared here holds it until the end of the iteration, after
    // BlockOn has returned.
    auto client = NewClient(
        net::Runtime::Process(),
        [&sent, reply](net::EventLoop&, net::HttpClient hc,
                       net::HttpRequest req) -> net::Task<base::Result<net::HttpResponse>> {
          sent.push_back({hc, req});
          co_return base::Result<net::HttpResponse>{reply, {}};
        });
    const std::string op = c.op;
    const auto got = testing::BlockOn<base::Result<std::string>>(loop, [&]() {
      // This lambda captures nothing and takes all it needs as parameters, which are copied into
      // the coroutine's frame. The lambda object is gone as soon as the task is returned, so
      // captures would dangle at the first resumption.
      return [](Client* cl, net::EventLoop* loop, std::string op, ConnectionClient conn, Link via,
                Deadline d) -> net::Task<base::Result<std::string>> {
        using Out = base::Result<std::string>;
        if (op == "fetch") {
          auto r = co_await cl->FetchRootDevice(*loop, "http://10.0.0.1:5000/d.xml", via, d);
          co_return Out{r.value.device.friendlyName, r.err};
        }
        if (op == "soap") co_return co_await cl->GetExternalIPAddress(*loop, conn, d);
        // The empty host is enough, as the only search case has its deadline behind it and ends
        // before any link is used.
        auto r = co_await cl->FindConnectionClients(*loop, std::make_shared<const HostInterfaces>(),
                                                    conn.serviceType, d);
        co_return Out{"", r.err};
      }(client.get(), &loop, op, conn, via, Clock::now() + c.left);
    });
    // One string serves both outcomes, so a case that should succeed but fails shows its error
    // text in the mismatch.
    EXPECT_EQ(got.err ? got.err.text() : got.value, c.want);
    if (c.limit.count() == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Sent& s = sent[0];
    // Some time passes between setting the deadline and computing the limit, so a range is
    // checked: for 1000 ms the timeout must be above 800 and at most 1000.
    EXPECT_LE(s.client.timeout, c.limit);
    EXPECT_GT(s.client.timeout, c.limit - milliseconds(200));
    EXPECT_EQ(s.client.localAddr, "10.0.0.2");
    EXPECT_TRUE(static_cast<bool>(s.client.control));  // bound to the link's device
    if (op == "soap") {
      EXPECT_EQ(s.req.method, "POST");
      EXPECT_EQ(s.req.url, conn.controlURL);
      // The double quotes are part of the header's value, around the service type, a # and the
      // action's name.
      EXPECT_EQ(s.req.headers.at(0).second,
                "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
      // Unlike the description GET, the SOAP call must not follow redirects.
      EXPECT_EQ(s.client.redirects.max, 0);
    } else {
      EXPECT_EQ(s.req.method, "GET");
      EXPECT_EQ(s.req.url, "http://10.0.0.1:5000/d.xml");
    }
  }
}

}  // namespace
}  // namespace kestrelix::upnp
