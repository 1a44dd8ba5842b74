/*
 * Performs a request as a chain of single libcurl transfers, one per redirect hop. Fetch fixes the
 * deadline and the first host, then calls FetchOnce with the time left; FetchOnce builds a fresh
 * handle, runs the transfer and passes the next URL back through `location`, which Fetch vets
 * before going round again. Body bytes reach the response through Write and Sink. During a
 * transfer curl holds plain pointers to FetchOnce's locals and to the request, so both must
 * outlive curl_easy_perform.
 */
#include "upnp/http_fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "base/utf8.h"
#include "upnp/url.h"

namespace kestrelix::upnp {
namespace {

// Redirect hops a GET follows before giving up.
constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `overflow` tells the size cap apart from other write failures, since curl reports both with the
// same code.
struct Sink {
  std::string* body;
  std::size_t max;
  bool overflow = false;
};

size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // A body of exactly `max` bytes passes. A chunk is refused whole: with `max` 10 and 8 bytes
  // held, a 3-byte chunk leaves the body at 8.
  if (sink->body->size() + len > sink->max) {
    sink->overflow = true;
    return 0;  // curl aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, len);
  return len;
}

// Ties each connection's socket to the request's device before curl binds and connects.
int BindToDevice(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* name = static_cast<const std::string*>(user);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                   static_cast<socklen_t>(name->size() + 1)) != 0) {
    // Makes curl close the socket and fail the connection instead of continuing on an unbound one.
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// The host of an absolute URL, lower case; empty when it has none.
std::string HostOf(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // The flag lets URLs with schemes unknown to curl parse too; schemes are judged by
  // IsFetchableURL, not here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
    return {};
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string h(host);
  curl_free(host);
  // Lets the redirect check compare hosts with ==, so "Router.lan" equals "router.lan". The port
  // is not part of the result.
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return h;
}

std::string Cut(const std::string& peerText) { return std::string(base::CutUTF8(peerText)); }

base::Result<HttpResponse> FetchOnce(const HttpRequest& req, const std::string& url,
                                     std::chrono::milliseconds timeout, std::string* location);

}  // namespace

base::Result<HttpResponse> Fetch(const HttpRequest& req) {
  // Redirects are followed here, not by curl, so that each hop is checked against the
  // first host and shares the request's one time limit. Bounded by kMaxRedirects.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + req.timeout;
  const std::string host = HostOf(req.url);
  std::string url = req.url;
  for (long hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The cast drops fractions, so less than 1 ms left counts as none. A zero must not reach
    // FetchOnce, because curl reads a timeout of 0 as no limit.
    if (left.count() <= 0) {
      return {{}, base::Error::New(req.method + " " + Cut(url) + ": time limit reached")};
    }
    std::string location;
    auto r = FetchOnce(req, url, left, &location);
    // A 3xx without a redirect target, such as a 304, is handed back as an ordinary response, as
    // is any 3xx when redirects are off.
    if (r.err || !req.followRedirects || location.empty() || r.value.status < 300 ||
        r.value.status > 399) {
      return r;
    }
    // `hop` starts at 0, so ten redirects are followed and an eleventh fails.
    if (hop >= kMaxRedirects) {
      return {{}, base::Error::New(req.method + " " + Cut(req.url) + ": too many redirects")};
    }
    // Without the empty test, two URLs that both lack a host would compare as the same host.
    if (!IsFetchableURL(location) || HostOf(location) != host || host.empty()) {
      return {{}, base::Error::New(req.method + " " + Cut(url) + ": redirect to " +
                                   Cut(location) + " refused: only http and https on the same host")};
    }
    url = location;
  }
}

namespace {

base::Result<HttpResponse> FetchOnce(const HttpRequest& req, const std::string& url,
                                     std::chrono::milliseconds timeout, std::string* location) {
  // Checked here too, not only through CURLOPT_PROTOCOLS_STR, so that the error is ours
  // and no handle is set up for a file:// or similar URL.
  if (!IsFetchableURL(url)) {
    return {{}, base::Error::New("unsupported URL scheme: only http and https are fetched")};
  }
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return {{}, base::Error::New("curl_easy_init failed")};
  CURL* c = curl.get();

  HttpResponse resp;
  Sink sink{&resp.body, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return {{}, base::Error::New("out of memory")};
    // Appending to a non-empty list returns the same head, so the old pointer is released first;
    // reset alone would free the list it is about to own. If the append fails, `headers` still
    // owns the earlier entries.
    headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  std::string localHost;
  if (!req.localAddress.empty()) {
    // The "host!" prefix makes curl take the value as an address or host name, never as an
    // interface name.
    localHost = "host!" + req.localAddress;
    curl_easy_setopt(c, CURLOPT_INTERFACE, localHost.c_str());
  }
  if (!req.interfaceName.empty()) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, BindToDevice);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &req.interfaceName);
  }
  // Stops a transfer early when the announced length is too large; a body without an announced
  // length is caught by Write.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy this buffer, and the explicit size below lets the body contain zero
    // bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    return {{}, base::Error::New("unsupported HTTP method " + req.method)};
  }

  const CURLcode rc = curl_easy_perform(c);
  // Tested before the general error branch, as an overflow also arrives as a failed transfer.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return {{},
            base::Error::New("response body exceeds " + std::to_string(req.maxBody) + " bytes")};
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return {{}, base::Error::New(req.method + " " + Cut(url) + ": " + Cut(text))};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  char* redirect = nullptr;
  // The string belongs to the handle, so it is copied out before the handle is cleaned up. curl
  // has already resolved a relative target to an absolute URL.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    *location = redirect;
  }
  return {std::move(resp), {}};
}

}  // namespace

}  // namespace kestrelix::upnp
