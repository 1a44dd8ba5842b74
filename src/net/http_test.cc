#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrelix::net {
namespace {

using std::chrono::milliseconds;

// A loopback HTTP/1.1 peer answering one request per connection, one connection at a time:
// `answer` maps the request (method, target, body) to the raw response bytes.
class LoopbackServer {
 public:
  struct Seen {
    std::string method, target, head, body;
  };
  using Answer = std::function<std::string(const Seen&)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& host, const std::string& target) const {
    return "http://" + host + ":" + std::to_string(port_) + target;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    // Polls in slices so the destructor's stop is noticed within 50 ms.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Handle(c);
      close(c);
    }
  }
  void Handle(int c) {
    std::string in;
    char buf[4096];
    // Bounded: 64 KiB of request at most, each read bounded by the 2 s receive time-out.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    Seen s;
    s.head = in.substr(0, headEnd);
    s.method = s.head.substr(0, s.head.find(' '));
    const auto t0 = s.head.find(' ') + 1;
    s.target = s.head.substr(t0, s.head.find(' ', t0) - t0);
    std::size_t want = 0;
    if (const auto cl = s.head.find("Content-Length: "); cl != std::string::npos) {
      want = std::stoul(s.head.substr(cl + 16));
    }
    s.body = in.substr(headEnd + 4);
    while (s.body.size() < want && s.body.size() < 65536) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, static_cast<std::size_t>(n));
    }
    const std::string out = answer_(s);
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
    }
    (void)send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

std::string Response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

// Paths: /echo answers the method and body; /to-localhost and /to-self redirect; /big
// answers 11 bytes; anything else answers its own target.
std::string Route(const LoopbackServer::Seen& s, int port) {
  if (s.target == "/echo") return Response(200, s.method + ":" + s.body);
  if (s.target == "/to-self") return Response(302, "moved", "Location: /echo\r\n");
  if (s.target == "/to-localhost") {
    return Response(302, "", "Location: http://localhost:" + std::to_string(port) + "/echo\r\n");
  }
  if (s.target == "/big") return Response(200, "0123456789A");
  return Response(200, s.target);
}

TEST(HttpLoop, OneLoopCarriesManyTransfers) {
  int port = 0;
  LoopbackServer srv([&](const LoopbackServer::Seen& s) { return Route(s, port); });
  port = srv.port();
  ASSERT_NE(port, 0);
  HttpClient client;
  client.timeout = milliseconds(5000);
  std::vector<std::unique_ptr<HttpTransfer>> ts;
  for (const char* path : {"/a", "/b", "/c"}) {
    HttpRequest req;
    req.url = srv.url("127.0.0.1", path);
    ts.push_back(std::make_unique<HttpTransfer>(client, req));
    ASSERT_EQ(ts.back()->phase(), HttpTransfer::Phase::kTransfer);  // a literal: no lookup
  }
  HttpLoop loop;
  ASSERT_TRUE(loop.ok());
  for (auto& t : ts) loop.Attach(t.get());
  const auto done = [&] {
    for (auto& t : ts) {
      if (t->phase() != HttpTransfer::Phase::kDone) return false;
    }
    return true;
  };
  // Bounded: 200 turns of at most 50 ms.
  for (int i = 0; i < 200 && !done(); ++i) ASSERT_FALSE(loop.Step(milliseconds(50)));
  ASSERT_TRUE(done());
  for (std::size_t i = 0; i < ts.size(); ++i) {
    auto& r = ts[i]->result();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.status, 200);
    EXPECT_EQ(r.value.body, std::string("/") + static_cast<char>('a' + i));
  }
}

TEST(Do, EachSettingOfTheClient) {
  int port = 0;
  LoopbackServer srv([&](const LoopbackServer::Seen& s) { return Route(s, port); });
  port = srv.port();
  ASSERT_NE(port, 0);
  const auto url = [&](const std::string& host, const std::string& t) { return srv.url(host, t); };
  HttpClient plain;
  plain.timeout = milliseconds(5000);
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
    const HttpClient& client;
    std::string method, url, body;
    std::string err;  // exact; empty: success
    int status;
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
    auto r = Do(base::Context::Background(), c.client, req);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.text(), c.err);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(r.value.body, c.respBody);
    EXPECT_EQ(r.value.bodyErr.text(), c.bodyErr);
  }
  // The allow-list case never connected; every other case did.
  for (const auto& s : srv.seen()) EXPECT_NE(s.target, "/x");
}

TEST(Do, HeaderNamesAsWrittenAndAcceptOfTheClient) {
  LoopbackServer srv([](const LoopbackServer::Seen& s) { return Response(200, s.target); });
  ASSERT_NE(srv.port(), 0);
  HttpClient asWritten;
  asWritten.timeout = milliseconds(5000);
  asWritten.accept = "*/*";
  asWritten.canonicalHeaderNames = false;
  HttpClient canonical;
  canonical.timeout = milliseconds(5000);
  for (const HttpClient* c : {&asWritten, &canonical}) {
    HttpRequest req;
    req.url = srv.url("127.0.0.1", "/h");
    req.headers = {{"SOAPACTION", "\"x#y\""}};
    auto r = Do(nullptr, *c, req);
    ASSERT_FALSE(r.err) << r.err.text();
  }
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].head.find("\r\nSOAPACTION: \"x#y\""), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nAccept: */*"), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[1].head.find("\r\nSoapaction: \"x#y\""), std::string::npos) << seen[1].head;
  EXPECT_EQ(seen[1].head.find("Accept"), std::string::npos) << seen[1].head;
}

}  // namespace
}  // namespace kestrelix::net
