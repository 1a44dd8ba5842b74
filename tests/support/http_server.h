// Test support: a loopback HTTP server that answers each connection with the reply a
// handler builds from the request text.
//
// The server thread accepts one connection at a time; Stop() (or the destructor) ends
// it and any reply it is holding back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrelix::testing {

// One request as the server received it, split into its parts.
struct ReceivedHttpRequest {
  std::string method, target, head, body;

  // `raw`: the request line and headers, "\r\n\r\n", the body.
  static ReceivedHttpRequest Parse(const std::string& raw) {
    ReceivedHttpRequest r;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    r.head = raw.substr(0, headEnd);
    if (headEnd != std::string::npos) r.body = raw.substr(headEnd + 4);
    const std::size_t sp = r.head.find(' ');
    r.method = r.head.substr(0, sp);
    if (sp != std::string::npos) {
      const std::size_t t0 = sp + 1;
      r.target = r.head.substr(t0, r.head.find(' ', t0) - t0);
    }
    return r;
  }
};

class LoopbackHttpServer {
 public:
  // Returns the whole reply (status line, headers, body); an empty reply means "never
  // answer" (the connection is held open until Stop).
  using Handler = std::function<std::string(const std::string& request)>;
  using RequestHandler = std::function<std::string(const ReceivedHttpRequest& request)>;

  explicit LoopbackHttpServer(RequestHandler h)
      : LoopbackHttpServer(Handler([h = std::move(h)](const std::string& raw) {
          return h(ReceivedHttpRequest::Parse(raw));
        })) {}
  explicit LoopbackHttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackHttpServer() { Stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  void Stop() {
    if (stop_.exchange(true)) return;
    thread_.join();
    ::close(fd_);
  }

  std::string URL(const std::string& path) const { return URL("127.0.0.1", path); }
  // The URL of `path` through `host` (a name or address that reaches loopback).
  std::string URL(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<ReceivedHttpRequest> ParsedRequests() const {
    std::vector<ReceivedHttpRequest> out;
    for (const auto& raw : Requests()) out.push_back(ReceivedHttpRequest::Parse(raw));
    return out;
  }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Run() {
    while (WaitReadable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = ReadRequest(c);
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      const std::string reply = handler_(req);
      if (reply.empty()) {
        // Hold the connection open without answering until Stop() or the peer gives up.
        while (WaitReadable(c)) {
          if (::recv(c, buf_, sizeof buf_, MSG_DONTWAIT) <= 0) break;
        }
      } else {
        // MSG_NOSIGNAL: a client that gave up must not end the test binary with SIGPIPE.
        std::size_t off = 0;
        while (off < reply.size()) {
          const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      ::close(c);
    }
  }

  // Headers and, when Content-Length says so, the body. Bounded by kMaxRequestBytes and
  // by Stop(): a client that sends nothing more is waited for until then.
  static constexpr std::size_t kMaxRequestBytes = 1 << 20;
  std::string ReadRequest(int c) {
    std::string req;
    std::size_t want = std::string::npos;
    while (req.size() < kMaxRequestBytes && WaitReadable(c)) {
      const ssize_t n = ::recv(c, buf_, sizeof buf_, 0);
      if (n <= 0) break;
      req.append(buf_, static_cast<std::size_t>(n));
      const std::size_t end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (want == std::string::npos) {
        std::size_t body = 0;
        for (const char* key : {"Content-Length:", "content-length:"}) {
          const std::size_t k = req.find(key);
          if (k != std::string::npos && k < end) body = std::stoul(req.substr(k + 15));
        }
        want = end + 4 + body;
      }
      if (req.size() >= want) break;
    }
    return req;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  char buf_[4096];
};

// A reply with the given status, body and extra header lines ("Name: value\r\n"...).
inline std::string HttpReply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

// The HTTP client tests' routes. /echo answers the method and body; /to-self and
// /to-localhost redirect to /echo; /big answers 11 bytes; /never holds the connection
// without answering; anything else answers its own target. `port` is the server's own.
inline std::string ClientTestRoute(const ReceivedHttpRequest& s, int port) {
  if (s.target == "/echo") return HttpReply(200, s.method + ":" + s.body);
  if (s.target == "/to-self") return HttpReply(302, "moved", "Location: /echo\r\n");
  if (s.target == "/to-localhost") {
    return HttpReply(302, "", "Location: http://localhost:" + std::to_string(port) + "/echo\r\n");
  }
  if (s.target == "/big") return HttpReply(200, "0123456789A");
  if (s.target == "/never") return "";
  return HttpReply(200, s.target);
}

}  // namespace kestrelix::testing
