#include "geolocation/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/ip.h"
#include "geolocation/url.h"

namespace kestrelix::geolocation {

// Parsed certificates, shared read-only (OpenSSL reference counts are atomic). Each
// handshake adds them to its own fresh store, which libcurl may then adjust freely.
struct TrustedRoots {
  STACK_OF(X509) * certs = nullptr;
  TrustedRoots() = default;
  ~TrustedRoots() { sk_X509_pop_free(certs, X509_free); }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
};

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait for socket activity; a cancel wakes the wait at once, this only
// bounds how late a context deadline is noticed when libcurl has no earlier timer.
constexpr std::chrono::milliseconds kMaxPollWait{50};

// Bound on the header lines of all answers of one exchange (interim ones included): libcurl
// keeps them in memory, and a hostile server could otherwise stream them until the limit.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool IEqualsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9110 section 5.5: no control characters other than horizontal tab.
bool IsValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// The state of one exchange (one hop of a request), shared with libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  std::string body;
  bool headersDone = false;       // the final answer's header block has ended
  int status = 0;                 // of the final answer
  bool stoppedAtHeaders = false;  // a final answer other than 200: its body is not read
  bool tooLarge = false;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  std::string location;  // of the current header block, trimmed
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  const std::string_view line(data, len);
  x->headerBytes += len;
  if (x->headerBytes > kMaxHeaderBytes) {
    x->headersTooLarge = true;
    return 0;
  }
  if (x->headersDone) return len;  // trailers
  if (IEqualsPrefix(line, "http/")) {
    x->location.clear();  // a new header block (after an interim 1xx answer)
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // interim answer; the final one follows
    x->headersDone = true;
    x->status = static_cast<int>(code);
    if (code != 200) {
      x->stoppedAtHeaders = true;
      return 0;  // ends the transfer before any of the body is read
    }
    return len;
  }
  if (IEqualsPrefix(line, "location:")) {
    auto v = line.substr(9);
    const auto b = v.find_first_not_of(" \t");
    const auto e = v.find_last_not_of(" \t\r\n");
    x->location = b == std::string_view::npos || e < b ? "" : std::string(v.substr(b, e - b + 1));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  if (x->body.size() + len > kMaxBodyBytes) {
    x->tooLarge = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

int OnSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
  const auto* control = static_cast<const SocketControl*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN || !*control) return CURL_SOCKOPT_OK;
  return (*control)(fd) ? CURL_SOCKOPT_ERROR : CURL_SOCKOPT_OK;
}

// The multi handle of one exchange and the context's wake-up. The cancel callback may run
// on another thread at any moment until it is removed, so it reaches the multi handle only
// through this guarded pointer, which is cleared before the handle goes away.
class MultiRun {
 public:
  MultiRun(const base::ContextPtr& ctx, CURL* easy) : ctx_(ctx), easy_(easy) {
    multi_ = curl_multi_init();
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    if (multi_ != nullptr) curl_multi_add_handle(multi_, easy_);
    cancelId_ = ctx_->OnCancel([w = waker_] {
      std::lock_guard<std::mutex> lock(w->mu);
      if (w->multi != nullptr) curl_multi_wakeup(w->multi);
    });
  }
  ~MultiRun() {
    {
      std::lock_guard<std::mutex> lock(waker_->mu);
      waker_->multi = nullptr;
    }
    ctx_->RemoveOnCancel(cancelId_);
    if (multi_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
    }
  }
  MultiRun(const MultiRun&) = delete;
  MultiRun& operator=(const MultiRun&) = delete;

  // Runs the transfer to its end; an error when the context (or the multi interface)
  // ended it first.
  base::Error Run(CURLcode* result) {
    if (multi_ == nullptr) {
      *result = CURLE_OUT_OF_MEMORY;
      return {};
    }
    for (;;) {
      if (auto err = ctx_->Err()) return err;
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return base::Error::New(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          *result = msg->data.result;
          return {};
        }
      }
      if (auto err = ctx_->Err()) return err;
      auto wait = kMaxPollWait;
      const auto left = ctx_->Deadline() - Clock::now();
      if (left < wait) {
        wait = std::max(std::chrono::milliseconds(1),
                        std::chrono::ceil<std::chrono::milliseconds>(left));
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

 private:
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  const base::ContextPtr& ctx_;
  CURL* easy_;
  CURLM* multi_ = nullptr;
  std::shared_ptr<Waker> waker_;
  std::uint64_t cancelId_ = 0;
};

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Origin(const URL& u) {
  int port = u.port;
  if (port == 0) port = u.scheme == "https" ? 443 : 80;
  return u.scheme + "://" + base::JoinHostPort(u.host, port);
}

// RFC 3986 section 5.2: `ref` resolved against `base`; empty when either does not parse.
std::string ResolveReference(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return "";
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), flags) != CURLUE_OK) {
    return "";
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// The scheme of an absolute URL in lower case ("" when it has none).
std::string SchemeOf(std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

CURLcode OnSSLContext(CURL*, void* sslctx, void* p) {
  const auto* roots = static_cast<const TrustedRoots*>(p);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (int i = 0; i < sk_X509_num(roots->certs); ++i) {
    X509_STORE_add_cert(store, sk_X509_value(roots->certs, i));  // takes a reference
  }
  ERR_clear_error();  // duplicates are not an error worth keeping
  return CURLE_OK;
}

struct Hop {
  base::Error sendErr;  // before the final answer's headers
  Response resp;
  std::string redirectURL;  // set for a redirect to follow
};

Hop RunHop(const base::ContextPtr& ctx, const HTTPClient& client, const std::string& method,
           const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
           std::chrono::milliseconds timeLeft) {
  Hop hop;
  // Everything the handle points to is declared before it, so it outlives the handle.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange x;
  SlistPtr list;
  std::string iface;
  EasyPtr easy(curl_easy_init());
  if (!easy) {
    hop.sendErr = base::Error::New("out of memory");
    return hop;
  }
  CURL* e = easy.get();
  x.easy = e;

  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  add("Accept:");  // no Accept header unless the caller sets one
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Direct connections only: proxy variables of the environment are never consulted.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, see Do
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (client.transport.roots) {
    // The shared roots fill each handshake's store instead of files libcurl would load.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA,
                     const_cast<TrustedRoots*>(client.transport.roots.get()));
  }
  if (timeLeft.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeLeft.count()));
  const Dialer& dialer = client.transport.dialer;
  if (!dialer.localAddr.empty()) {
    iface = "host!" + dialer.localAddr;
    curl_easy_setopt(e, CURLOPT_INTERFACE, iface.c_str());
    const auto ip = base::IP::Parse(dialer.localAddr);
    if (ip) {
      curl_easy_setopt(e, CURLOPT_IPRESOLVE, ip->Is4() ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
    }
  }
  if (dialer.control) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &dialer.control);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);

  CURLcode rc = CURLE_OK;
  base::Error runErr;  // the context's error, or the multi interface's
  {
    MultiRun run(ctx, e);
    runErr = run.Run(&rc);
  }
  const auto curlText = [&] {
    return std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  };

  if (x.stoppedAtHeaders) {
    hop.resp.status = x.status;
    if (IsFollowedRedirect(x.status) && !x.location.empty()) {
      hop.redirectURL = ResolveReference(url, x.location);
      if (hop.redirectURL.empty())
        hop.sendErr = base::Error::New("failed to parse Location header");
    }
    return hop;
  }
  if (!x.headersDone) {
    if (runErr) {
      hop.sendErr = runErr;
    } else if (x.headersTooLarge) {
      hop.sendErr = base::Error::New("response headers larger than " +
                                     std::to_string(kMaxHeaderBytes) + " bytes");
    } else {
      hop.sendErr = base::Error::New(rc == CURLE_OK ? "no answer" : curlText());
    }
    return hop;
  }
  hop.resp.status = x.status;
  if (runErr) {
    hop.resp.bodyErr = runErr;
  } else if (x.headersTooLarge) {  // trailers
    hop.resp.bodyErr = base::Error::New("response headers larger than " +
                                        std::to_string(kMaxHeaderBytes) + " bytes");
  } else if (x.tooLarge) {
    hop.resp.bodyErr =
        base::Error::New("response body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  } else if (rc != CURLE_OK) {
    hop.resp.bodyErr = base::Error::New(curlText());
  } else {
    hop.resp.body = std::move(x.body);
  }
  return hop;
}

}  // namespace

Transport DefaultTransport() {
  Transport t;
  GlobalInit();
  std::string system;
  if (EasyPtr e{curl_easy_init()}) {
    char* path = nullptr;
    if (curl_easy_getinfo(e.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      system = path;
    }
  }
  // Parsed once here; X509_STORE_load_file reads a PEM bundle of any size.
  X509_STORE* scratch = X509_STORE_new();
  if (scratch == nullptr) return t;
  bool loaded = !system.empty() && X509_STORE_load_file(scratch, system.c_str()) == 1;
  const char* extra = std::getenv("SSL_CERT_FILE");
  if (extra != nullptr && *extra != '\0' && X509_STORE_load_file(scratch, extra) == 1) {
    loaded = true;  // an unreadable extra bundle adds nothing
  }
  ERR_clear_error();
  if (!loaded) {
    X509_STORE_free(scratch);
    return t;  // libcurl looks for the system's roots by itself
  }
  auto roots = std::make_shared<TrustedRoots>();
  roots->certs = X509_STORE_get1_all_certs(scratch);
  X509_STORE_free(scratch);
  if (roots->certs == nullptr) return t;
  t.roots = std::move(roots);
  return t;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::Result<Request> NewRequest(const std::string& method, const std::string& url) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return {{}, base::Error::New("invalid method \"" + method + "\"")};
  }
  auto parsed = ParseURL(url);
  if (parsed.err) return {{}, parsed.err};
  Request req;
  req.method = method;
  req.url = url;
  return {std::move(req), {}};
}

base::Result<Response> Do(const base::ContextPtr& ctx, const HTTPClient& client,
                          const Request& req) {
  GlobalInit();
  std::string url = req.url;
  const auto fail = [&](const std::string& cause) {
    return base::Result<Response>{
        {}, base::Error::New(OpName(req.method) + " \"" + url + "\": " + cause)};
  };
  if (auto err = ctx->Err()) return fail(err.text());

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : req.headers) {
    const std::string key = CanonicalHeaderKey(name);
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) {
      return fail("invalid header field name \"" + key + "\"");
    }
    if (!IsValidHeaderValue(value)) return fail("invalid header field value for \"" + key + "\"");
    auto same =
        std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
    if (same != headers.end()) {
      same->second = value;  // one value per name
    } else {
      headers.emplace_back(key, value);
    }
  }

  auto first = ParseURL(url);
  if (first.err) return fail(first.err.text());
  const std::string origin = Origin(first.value);
  const auto start = Clock::now();
  std::string method = req.method;
  for (int redirects = 0;; ++redirects) {
    const std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https") {
      return fail("unsupported protocol scheme \"" + scheme + "\"");
    }
    auto parsed = ParseURL(url);
    if (parsed.err) return fail(parsed.err.text());
    std::vector<std::pair<std::string, std::string>> hopHeaders;
    for (const auto& h : headers) {
      if (Origin(parsed.value) == origin || h.first == "User-Agent") hopHeaders.push_back(h);
    }
    std::chrono::milliseconds left{0};
    if (client.timeout.count() > 0) {
      left = client.timeout -
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left.count() <= 0) {
        return fail("Operation timed out after " + std::to_string(client.timeout.count()) +
                    " milliseconds");
      }
    }
    Hop hop = RunHop(ctx, client, method, url, hopHeaders, left);
    if (hop.sendErr) return fail(hop.sendErr.text());
    if (hop.redirectURL.empty()) return {std::move(hop.resp), {}};
    url = std::move(hop.redirectURL);  // errors from here on name the redirect's target
    if (redirects == kMaxRedirects) {
      return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (hop.resp.status == 301 || hop.resp.status == 302 || hop.resp.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
    }
  }
}

}  // namespace kestrelix::geolocation
