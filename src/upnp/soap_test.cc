/*
 * Checks the SOAP code at two levels: request text and answer parsing directly on strings, and
 * whole calls through CallAction against a loopback HTTP server. Answer and kFault supply the
 * envelopes for both, and Call runs one action to its end on an event loop of its own.
 */
#include "upnp/soap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/http_server.h"

namespace kestrelix::upnp {
namespace {

using testing::HttpReply;
using testing::LoopbackHttpServer;

// A service type URN, not an address; it ends up in both the SOAPACTION header and the body's
// namespace.
constexpr char kIP[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The GetExternalIPAddress call to `controlURL`, not tied to an interface, waited for.
base::Result<std::string> Call(const std::string& controlURL,
                               std::chrono::milliseconds timeout = kSoapTimeout) {
  net::EventLoop loop;
  return testing::BlockOn<base::Result<std::string>>(loop, [&] {
    return CallAction(loop, MultiFetcher(net::Runtime::Process()), controlURL, kIP,
                      "GetExternalIPAddress", "NewExternalIPAddress", timeout, nullptr);
  });
}

// Declares the prefix s on the Envelope, so `inner` may hold an s:Fault without declaring it
// again.
std::string Answer(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

const std::string kFault = Answer(
    "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>501</errorCode>"
    "<errorDescription>Action Failed</errorDescription></UPnPError></detail></s:Fault>");

TEST(SoapTest, RequestBodyIsTheUDAEnvelope) {
  EXPECT_EQ(BuildSoapRequest(kIP, "GetExternalIPAddress"),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "</u:GetExternalIPAddress></s:Body></s:Envelope>\r\n");
}

// Covers the three outcomes: a value, an empty value without error (argument empty or absent, or
// Body empty), and an error. The case with a response ahead of a Fault cuts the Fault element out
// of kFault, so that both sit in one Body. The long value has 5000 nines, of which
// kMaxSoapTextBytes, 1024, remain.
TEST(SoapTest, ParsesAnswersFaultsAndJunk) {
  struct Case {
    std::string body;
    bool err;
    // The value when err is false, otherwise the full error text; an empty string in an error case
    // means that the text is not compared.
    std::string want;
  } cases[] = {
      {Answer("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>203.0.113.7"
              "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
       false, "203.0.113.7"},
      {Answer("<u:R xmlns:u=\"x\"><NewExternalIPAddress></NewExternalIPAddress></u:R>"), false, ""},
      {Answer("<u:R xmlns:u=\"x\"><Other>1.2.3.4</Other></u:R>"), false, ""},
      {Answer(""), false, ""},
      {kFault, true, "SOAP fault: UPnPError (UPnPError 501: Action Failed)"},
      {"<Envelope><Body/></Envelope>", true, ""},  // not in the SOAP namespace
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", true, ""},
      {"<<<", true, ""},
      {"", true, ""},
      // A Fault anywhere in the Body wins over the response before it.
      {Answer("<u:R xmlns:u=\"x\"><NewExternalIPAddress>1.2.3.4</NewExternalIPAddress></u:R>" +
              kFault.substr(kFault.find("<s:Fault>"),
                            kFault.find("</s:Body>") - kFault.find("<s:Fault>"))),
       true, "SOAP fault: UPnPError (UPnPError 501: Action Failed)"},
      // A long value keeps its first bytes; empty elements before it cost nothing kept.
      {Answer("<u:R xmlns:u=\"x\">" + std::string(5000, ' ') + "<a/><a/><NewExternalIPAddress>" +
              std::string(5000, '9') + "</NewExternalIPAddress></u:R>"),
       false, std::string(kMaxSoapTextBytes, '9')},
      {"<!DOCTYPE s [<!ENTITY e \"1.2.3.4\">]>" +
           Answer("<u:R xmlns:u=\"x\"><NewExternalIPAddress>&e;</NewExternalIPAddress></u:R>"),
       true, "SOAP answer: malformed XML: entity declarations are not read"},
  };
  for (const Case& c : cases) {
    auto r = ParseSoapResponse(c.body, "NewExternalIPAddress");
    SoapReader bytes("NewExternalIPAddress");  // the same answer a byte at a time
    for (char ch : c.body) bytes.Feed(std::string_view(&ch, 1));
    auto streamed = bytes.Finish();
    // Error text and value must both match the reading in one piece, so neither may depend on
    // where the input is split.
    EXPECT_EQ(streamed.err.text(), r.err.text()) << c.body.substr(0, 80);
    EXPECT_EQ(streamed.value, r.value) << c.body.substr(0, 80);
    EXPECT_EQ(static_cast<bool>(r.err), c.err) << c.body;
    if (c.err && !c.want.empty()) {
      EXPECT_EQ(r.err.text(), c.want);
    }
    if (!c.err) {
      EXPECT_EQ(r.value, c.want) << c.body;
    }
  }
}

TEST(SoapTest, CallSendsActionHeadersAndReadsTheArgument) {
  LoopbackHttpServer srv([](const std::string&) {
    return HttpReply(200, Answer("<u:GetExternalIPAddressResponse xmlns:u=\"x\">"
                                 "<NewExternalIPAddress>198.51.100.9</NewExternalIPAddress>"
                                 "</u:GetExternalIPAddressResponse>"));
  });
  auto r = Call(srv.URL("/ctl/IPConn"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "198.51.100.9");
  const std::string req = srv.Requests().at(0);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(req.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u) << req;
  // The line ends on both sides are part of the pattern: the header name must begin its line and
  // nothing may follow the closing quote.
  EXPECT_NE(req.find("\r\nSOAPACTION: \"urn:schemas-upnp-org:service:WANIPConnection:1"
                     "#GetExternalIPAddress\"\r\n"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find("\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
  EXPECT_NE(req.find(BuildSoapRequest(kIP, "GetExternalIPAddress")), std::string::npos);
}

// Each reply fails at another stage: a fault under an error status, a plain error status, a body
// of 65537 bytes, one over kMaxSoapBody, and an empty reply that has to run into the time limit.
TEST(SoapTest, FailingCalls) {
  struct Case {
    const char* name;
    std::string reply;
    const char* errPart;
  } cases[] = {
      {"fault with 500", HttpReply(500, kFault), "HTTP status 500: SOAP fault"},
      {"404", HttpReply(404, "nope"), "HTTP status 404"},
      {"body over the bound", HttpReply(200, std::string(kMaxSoapBody + 1, 'x')), "exceeds"},
      {"never answers", "", "timed out"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer srv([&](const std::string&) { return c.reply; });
    const auto start = std::chrono::steady_clock::now();
    // 400 ms instead of the default 5000 keeps the unanswered case short.
    auto r = Call(srv.URL("/ctl"), std::chrono::milliseconds(400));
    const auto took = std::chrono::steady_clock::now() - start;
    // Must stop the test here, since the next check reads the error's text.
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.text().find(c.errPart), std::string::npos) << c.name << ": " << r.err.text();
    // The bound lies between the 400 ms passed in and the 5 s default, so an unanswered call that
    // fell back to kSoapTimeout would be caught.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
  }
}

// CallAction puts the URL into the request as it is, and ActionAnswer passes a fetch error on
// unchanged, so the text checked here comes from the fetching side.
TEST(SoapTest, ControlURLOfAnotherSchemeIsNeverUsed) {
  auto r = Call("file:///etc/hostname");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("only http and https"), std::string::npos) << r.err.text();
}

}  // namespace
}  // namespace kestrelix::upnp
