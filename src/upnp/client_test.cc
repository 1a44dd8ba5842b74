#include "upnp/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/http_server.h"

namespace kestrelix::upnp {
namespace {

using testing::HttpReply;
using testing::LoopbackHttpServer;

const std::string kDesc =
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>GW</friendlyName>"
    "<serviceList><service><serviceType>t</serviceType><controlURL>/ctl</controlURL></service>"
    "</serviceList></device></root>";

TEST(FetchRootDeviceTest, ReadsADescriptionAndFollowsHttpRedirects) {
  LoopbackHttpServer srv([](const std::string& req) {
    if (req.rfind("GET /moved ", 0) == 0) return HttpReply(302, "", "Location: /desc.xml\r\n");
    return HttpReply(200, kDesc);
  });
  auto r = FetchRootDevice(srv.URL("/moved"));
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
    LoopbackHttpServer srv([&](const std::string&) { return c.reply; });
    auto r = FetchRootDevice(srv.URL("/d.xml"));
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.text().find(c.errPart), std::string::npos) << c.name << ": " << r.err.text();
    EXPECT_EQ(srv.Requests().size(), 1u) << c.name;  // a refused redirect is not followed
  }
}

TEST(FetchRootDeviceTest, NeverReadsOtherSchemes) {
  for (const char* u : {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1:1/x"}) {
    auto r = FetchRootDevice(u);
    ASSERT_TRUE(r.err) << u;
    EXPECT_NE(r.err.text().find("only http and https"), std::string::npos) << r.err.text();
  }
}

TEST(FetchRootDeviceTest, GivesUpOnASilentServerAtItsLimit) {
  LoopbackHttpServer srv([](const std::string&) { return std::string(); });
  const auto start = std::chrono::steady_clock::now();
  auto r = FetchRootDevice(srv.URL("/d.xml"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.err);
  EXPECT_GE(took, kDescriptionTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, kDescriptionTimeout + std::chrono::seconds(2));
}

}  // namespace
}  // namespace kestrelix::upnp
