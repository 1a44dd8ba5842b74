#include "upnp/url.h"

#include <gtest/gtest.h>

namespace kestrelix::upnp {
namespace {

TEST(HostAsWrittenTest, KeepsHostAndPortAsWritten) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://192.168.1.1:1900/rootDesc.xml", "192.168.1.1:1900"},
      {"http://192.168.1.1/rootDesc.xml", "192.168.1.1"},
      {"http://192.168.1.1", "192.168.1.1"},
      {"http://192.168.1.1:5000?x=1", "192.168.1.1:5000"},
      {"http://192.168.1.1#frag", "192.168.1.1"},
      {"http://user:pw@10.0.0.1:80/d.xml", "10.0.0.1:80"},
      {"http://a@b@10.0.0.1/", "10.0.0.1"},
      {"http://[fe80::1]:49152/desc", "[fe80::1]:49152"},
      {"http://[2001:db8::1]/desc", "[2001:db8::1]"},
      {"HTTP://Router.Lan:80/x", "Router.Lan:80"},  // case kept as written
      {"http:relative", ""},
      {"urn:schemas-upnp-org:device", ""},
      {"no-scheme", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAsWritten(c.url), c.want) << c.url;
}

TEST(ParseURLTest, AcceptsAbsoluteURLsOfAnySchemeAndRejectsTheRest) {
  for (const char* ok : {"http://192.168.1.1:1900/rootDesc.xml", "https://10.0.0.1/x",
                         "file:///etc/passwd", "http://[2001:db8::1]:80/"}) {
    EXPECT_FALSE(ParseURL(ok).err) << ok;
  }
  for (const char* bad : {"", "rootDesc.xml", "http://10.0.0.1:99999/", "http://[::1/",
                          "http://10.0.0.1/\x01", "://x"}) {
    EXPECT_TRUE(ParseURL(bad).err) << bad;
  }
  EXPECT_TRUE(ParseURL(std::string_view("http://a/\0b", 11)).err);
}

// For "../c" against /a/b, the last segment b is dropped, ".." then removes a, and /c remains.
TEST(ResolveURLTest, FollowsRFC3986) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://10.0.0.1:5000/rootDesc.xml", "/ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
      {"http://10.0.0.1:5000/a/rootDesc.xml", "ctl", "http://10.0.0.1:5000/a/ctl"},
      {"http://10.0.0.1:5000/a/b", "../c", "http://10.0.0.1:5000/c"},
      {"http://10.0.0.1:5000/a", "http://10.0.0.2/x", "http://10.0.0.2/x"},
      {"http://10.0.0.1:5000/a", "", "http://10.0.0.1:5000/a"},
  };
  for (const Case& c : cases) {
    auto r = ResolveURL(c.base, c.ref);
    // ASSERT leaves the test here, so the value of a failed result is never compared.
    ASSERT_FALSE(r.err) << c.ref << ": " << r.err.text();
    EXPECT_EQ(r.value, c.want) << c.ref;
  }
  EXPECT_TRUE(ResolveURL("not a url", "/x").err);
}

TEST(IsFetchableURLTest, OnlyHttpAndHttps) {
  EXPECT_TRUE(IsFetchableURL("http://10.0.0.1/"));
  EXPECT_TRUE(IsFetchableURL("HTTPS://10.0.0.1/"));
  for (const char* u : {"file:///etc/passwd", "ftp://10.0.0.1/", "gopher://x/", "dict://x/",
                        "httpx://x/", "http:/x", ""}) {
    EXPECT_FALSE(IsFetchableURL(u)) << u;
  }
}

}  // namespace
}  // namespace kestrelix::upnp
