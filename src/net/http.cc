#include "net/http.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"
#include "net/curl_handles.h"
#include "net/host_port.h"
#include "net/url.h"

namespace kestrelix::net {

namespace curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitTlsLibrary();  // first: libcurl's start would otherwise decide about openssl.cnf
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace curl

namespace {

using Clock = std::chrono::steady_clock;

using base::IsTokenChar;

// RFC 9110 section 5.5: no control characters other than horizontal tab.
bool IsValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = base::LowerASCII(op[i]);
  return op;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Origin(const URL& u) {
  return u.scheme + "://" + JoinHostPort(u.host, u.PortOrDefault());
}

base::Result<URL> ParseFor(URLPolicy policy, std::string_view url) {
  return policy == URLPolicy::kPeer ? SplitPeerURL(url) : ParseServiceURL(url);
}

std::string Cut(std::string_view peerText) { return std::string(base::CutUTF8(peerText)); }

}  // namespace

class TlsSessionCache {
 public:
  explicit TlsSessionCache(std::shared_ptr<const TrustedRoots> roots) : roots_(std::move(roots)) {}

  // The share for a client with `roots`; null when the cache serves other roots.
  CURLSH* ShareFor(const std::shared_ptr<const TrustedRoots>& roots) const {
    return roots == roots_ ? share_.get() : nullptr;
  }

 private:
  // Held, not only compared: roots freed and others made at the same address must not
  // pass for them.
  const std::shared_ptr<const TrustedRoots> roots_;
  curl::SslSessionShare share_;
};

std::shared_ptr<TlsSessionCache> NewTlsSessionCache(std::shared_ptr<const TrustedRoots> roots) {
  auto cache = std::make_shared<TlsSessionCache>(roots);
  if (cache->ShareFor(roots) == nullptr) return nullptr;
  return cache;
}

// One exchange (one hop of a request), shared with libcurl's callbacks. Everything the
// easy handle points to is a member declared before it, so it outlives the handle.
struct HttpTransfer::Exchange {
  const HttpClient* client = nullptr;
  const BodySink* sink = nullptr;  // the transfer's, when it has one
  std::size_t bodyBytes = 0;       // read of the final answer
  bool sinkDone = false;           // the sink needs no more of the body
  bool followRedirects = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  bool headersDone = false;       // the final answer's header block has ended
  int status = 0;                 // of the final answer
  bool stoppedAtHeaders = false;  // the body of the final answer is not read
  bool tooLarge = false;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  std::string location;  // of the current header block, trimmed
  std::string iface;
  std::string protocols;
  std::shared_ptr<TlsSessionCache> sessions;  // kept while `easy` may use its share
  curl::SlistPtr headerList;
  curl::SlistPtr resolveList;
  curl::EasyPtr easy;
};

namespace {

using Exchange = HttpTransfer::Exchange;

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  const std::string_view line(data, len);
  x->headerBytes += len;
  if (x->headerBytes > x->client->maxHeaderBytes) {
    x->headersTooLarge = true;
    return 0;
  }
  if (x->headersDone) return len;  // trailers
  if (base::HasPrefixFoldASCII(line, "http/")) {
    x->location.clear();  // a new header block (after an interim 1xx answer)
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // interim answer; the final one follows
    x->headersDone = true;
    x->status = static_cast<int>(code);
    const bool redirect =
        x->followRedirects && IsFollowedRedirect(x->status) && !x->location.empty();
    if (redirect || (x->client->bodyOnlyFor200 && code != 200)) {
      x->stoppedAtHeaders = true;
      return 0;  // ends the transfer before any of the body is read
    }
    return len;
  }
  if (base::HasPrefixFoldASCII(line, "location:")) {
    x->location = std::string(base::Trim(line.substr(9), base::kBlanksAndLineEnds));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  if (x->bodyBytes + len > x->client->maxBodyBytes) {
    x->tooLarge = true;
    return 0;
  }
  x->bodyBytes += len;
  if (x->sink != nullptr && *x->sink) {
    if ((*x->sink)(std::string_view(data, len))) return len;
    x->sinkDone = true;
    return 0;  // ends the exchange: the rest of the body is not read
  }
  x->body.append(data, len);
  return len;
}

int OnSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
  const auto* control = static_cast<const SocketControl*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN || !*control) return CURL_SOCKOPT_OK;
  return (*control)(fd) ? CURL_SOCKOPT_ERROR : CURL_SOCKOPT_OK;
}

CURLcode OnSSLContext(CURL*, void* sslctx, void* p) {
  UseRootsInSSLContext(*static_cast<const TrustedRoots*>(p), sslctx);
  return CURLE_OK;
}

bool Allowed(const HttpClient& c, const std::string& scheme) {
  if (scheme != "http" && scheme != "https") return false;
  return std::find(c.schemes.begin(), c.schemes.end(), scheme) != c.schemes.end();
}

std::string ProtocolList(const HttpClient& c) {
  std::string out;
  for (const char* s : {"http", "https"}) {
    if (!Allowed(c, s)) continue;
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

HttpTransfer::HttpTransfer(const HttpClient& client, const HttpRequest& req)
    : client_(client), method_(req.method), body_(req.body), sink_(req.sink), url_(req.url) {
  start_ = Clock::now();
  deadline_ = client_.timeout.count() > 0 ? start_ + client_.timeout : Clock::time_point::max();
  for (const auto& [name, value] : req.headers) {
    const std::string key = client_.canonicalHeaderNames ? CanonicalHeaderKey(name) : name;
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) {
      Fail("invalid header field name \"" + key + "\"");
      return;
    }
    if (!IsValidHeaderValue(value)) {
      Fail("invalid header field value for \"" + key + "\"");
      return;
    }
    auto same = std::find_if(headers_.begin(), headers_.end(),
                             [&](const auto& h) { return base::EqualFoldASCII(h.first, key); });
    if (same != headers_.end()) {
      same->second = value;  // one value per name
    } else {
      headers_.emplace_back(key, value);
    }
  }
  // A peer may name any scheme: only the allowed ones are looked at further.
  if (client_.urls == URLPolicy::kPeer && !Allowed(client_, SchemeOf(url_))) {
    FailScheme(SchemeOf(url_));
    return;
  }
  auto first = ParseFor(client_.urls, url_);
  if (first.err) {
    Fail(first.err.text());
    return;
  }
  origin_ = Origin(first.value);
  firstHost_ = base::ToLowerASCII(first.value.host);
  firstURL_ = url_;
  StartHop();
}

HttpTransfer::~HttpTransfer() = default;

void* HttpTransfer::easy() const { return hop_ ? hop_->easy.get() : nullptr; }

void HttpTransfer::Finish(base::Result<HttpResponse> r) {
  hop_.reset();
  result_ = std::move(r);
  phase_ = Phase::kDone;
}

std::string HttpTransfer::ErrorPrefix(const std::string& url) const {
  if (client_.errors == ErrorStyle::kPlainURL) return method_ + " " + Cut(url) + ": ";
  return OpName(method_) + " \"" + Cut(url) + "\": ";
}

void HttpTransfer::Fail(const std::string& cause) { FailBare(ErrorPrefix(url_) + cause); }

void HttpTransfer::FailBare(const std::string& text) { Finish({{}, base::Error::New(text)}); }

void HttpTransfer::FailScheme(const std::string& scheme) {
  if (client_.errors == ErrorStyle::kPlainURL) {
    return FailBare("unsupported URL scheme: only http and https are fetched");
  }
  Fail("unsupported protocol scheme \"" + scheme + "\"");
}

// Checks the URL of the next exchange and asks for its addresses (or connects at once to
// an address literal).
void HttpTransfer::StartHop() {
  const std::string scheme = SchemeOf(url_);
  if (!Allowed(client_, scheme)) return FailScheme(scheme);
  auto parsed = ParseFor(client_.urls, url_);
  if (parsed.err) return Fail(parsed.err.text());
  if (Clock::now() >= deadline_) {
    if (client_.errors == ErrorStyle::kPlainURL) return Fail("time limit reached");
    return Fail("Operation timed out after " + std::to_string(client_.timeout.count()) +
                " milliseconds");
  }
  host_ = parsed.value.host;
  port_ = parsed.value.PortOrDefault();
  family_ = Family::kAny;
  if (const auto local = base::IP::Parse(client_.localAddr)) {
    family_ = local->Is4() ? Family::kV4 : Family::kV6;
  }
  if (const auto literal = base::IP::Parse(host_)) return Connect({});
  phase_ = Phase::kResolve;
}

void HttpTransfer::OnResolved(base::Result<std::vector<base::IP>> addrs) {
  if (phase_ != Phase::kResolve) return;
  // libcurl's own texts, as a request that resolved inside libcurl read before.
  const auto unresolved = "Could not resolve host: " + std::string(base::CutUTF8(host_));
  if (addrs.err) {
    const base::Error& e = addrs.err;
    if (e.Is(base::Context::CanceledError()) || e.Is(base::Context::DeadlineExceededError())) {
      return Fail(e.text());
    }
    if (Clock::now() >= deadline_) {
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
      return Fail("Resolving timed out after " + std::to_string(took.count()) + " milliseconds");
    }
    return Fail(unresolved);
  }
  if (addrs.value.empty()) return Fail(unresolved);
  Connect(addrs.value);
}

// Sets up the easy handle of the next exchange; `addrs` are the host's addresses (empty
// for an address literal, which libcurl reads without a resolver).
void HttpTransfer::Connect(const std::vector<base::IP>& addrs) {
  curl::GlobalInit();
  auto x = std::make_unique<Exchange>();
  x->client = &client_;
  x->sink = &sink_;
  x->followRedirects = client_.redirects.max > 0;
  x->easy.reset(curl_easy_init());
  if (!x->easy || !FillLists(*x, addrs)) return Fail("out of memory");
  SetRequest(*x);
  SetPolicy(*x);
  SetBinding(*x);
  CURL* e = x->easy.get();
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  hop_ = std::move(x);
  phase_ = Phase::kTransfer;
}

// The request's header lines (only User-Agent leaves for another origin) and the
// CURLOPT_RESOLVE entry for `addrs`. False when a list could not grow.
bool HttpTransfer::FillLists(Exchange& x, const std::vector<base::IP>& addrs) const {
  bool listOk = true;
  const auto add = [&](curl::SlistPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      listOk = false;
      return;
    }
    (void)list.release();
    list.reset(next);
  };
  const bool ownAccept = std::any_of(headers_.begin(), headers_.end(), [](const auto& h) {
    return base::EqualFoldASCII(h.first, "Accept");
  });
  // libcurl's own "Accept: */*" is never sent: only the request's or the client's.
  add(x.headerList, ownAccept || client_.accept.empty() ? "Accept:" : "Accept: " + client_.accept);
  const bool sameOrigin = [&] {
    auto u = ParseFor(client_.urls, url_);
    return !u.err && Origin(u.value) == origin_;
  }();
  for (const auto& [name, value] : headers_) {
    if (!sameOrigin && !base::EqualFoldASCII(name, "User-Agent")) continue;
    // "Name;" is libcurl's way of sending a header with an empty value.
    add(x.headerList, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!addrs.empty()) {
    // "host:port:addr,addr": libcurl's cache holds the answer, so it resolves nothing.
    std::string entry = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
                        std::to_string(port_) + ":";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      if (i > 0) entry += ',';
      entry += addrs[i].Is4() ? addrs[i].String() : "[" + addrs[i].String() + "]";
    }
    add(x.resolveList, entry);
  }
  return listOk;
}

// URL, method, body and the header lists.
void HttpTransfer::SetRequest(Exchange& x) const {
  CURL* e = x.easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  if (method_ == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  if (method_ != "GET" && method_ != "HEAD" && (!body_.empty() || method_ == "POST")) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headerList.get());
  if (x.resolveList) curl_easy_setopt(e, CURLOPT_RESOLVE, x.resolveList.get());
  if (client_.acceptGzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
}

// What every exchange obeys whatever the caller: no proxy, the scheme allow-list, no
// redirect followed by libcurl, verified TLS against the client's roots; and the client's
// TLS sessions.
void HttpTransfer::SetPolicy(Exchange& x) const {
  CURL* e = x.easy.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
  // Direct connections only: proxy variables of the environment are never consulted.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  x.protocols = ProtocolList(client_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, x.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, x.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, see FollowRedirect
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // No CA file or directory of libcurl's own (a build's default names a file of one
  // distribution's layout, read after the process is confined): the shared store of the
  // roots read at start serves each handshake; without it nothing is trusted.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (client_.roots) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TrustedRoots*>(client_.roots.get()));
  }
  if (client_.tlsSessions) {
    if (CURLSH* share = client_.tlsSessions->ShareFor(client_.roots)) {
      x.sessions = client_.tlsSessions;
      curl_easy_setopt(e, CURLOPT_SHARE, share);
    }
  }
}

// What is left of the request's time, the local address and family, the socket hook.
void HttpTransfer::SetBinding(Exchange& x) const {
  CURL* e = x.easy.get();
  if (deadline_ != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left.count())));
  }
  if (!client_.localAddr.empty()) {
    x.iface = "host!" + client_.localAddr;
    curl_easy_setopt(e, CURLOPT_INTERFACE, x.iface.c_str());
    if (family_ != Family::kAny) {
      curl_easy_setopt(e, CURLOPT_IPRESOLVE,
                       family_ == Family::kV4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
    }
  }
  if (client_.control) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &client_.control);
  }
}

void HttpTransfer::OnExchangeDone(int curlCode) {
  if (phase_ != Phase::kTransfer || !hop_) return;
  const auto rc = static_cast<CURLcode>(curlCode);
  Exchange& x = *hop_;
  const auto curlText = [&] {
    return std::string(x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(rc));
  };
  const std::string headerCap =
      "response headers larger than " + std::to_string(client_.maxHeaderBytes) + " bytes";
  if (x.stoppedAtHeaders) {
    if (x.followRedirects && IsFollowedRedirect(x.status) && !x.location.empty()) {
      return FollowRedirect(x.status, x.location);
    }
    return Finish({HttpResponse{x.status, {}, {}}, {}});
  }
  if (!x.headersDone) {
    if (x.headersTooLarge) return Fail(headerCap);
    return Fail(rc == CURLE_OK ? "no answer" : curlText());
  }
  if (x.sinkDone) return Finish({HttpResponse{x.status, {}, {}}, {}});  // all it needed
  if (client_.errors == ErrorStyle::kPlainURL) {  // a body failure fails the request
    if (x.headersTooLarge) return Fail(headerCap);
    if (x.tooLarge) {
      return FailBare("response body exceeds " + std::to_string(client_.maxBodyBytes) + " bytes");
    }
    if (rc != CURLE_OK) return Fail(curlText());
  }
  HttpResponse resp;
  resp.status = x.status;
  if (x.headersTooLarge) {  // trailers
    resp.bodyErr = base::Error::New(headerCap);
  } else if (x.tooLarge) {
    resp.bodyErr = base::Error::New("response body larger than " +
                                    std::to_string(client_.maxBodyBytes) + " bytes");
  } else if (rc != CURLE_OK) {
    resp.bodyErr = base::Error::New(curlText());
  } else {
    resp.body = std::move(x.body);
  }
  Finish({std::move(resp), {}});
}

void HttpTransfer::FollowRedirect(int status, std::string location) {
  auto target = ResolveURL(url_, location);
  hop_.reset();
  if (target.err) return Fail("failed to parse Location header");
  const bool plain = client_.errors == ErrorStyle::kPlainURL;
  const std::string from = std::move(url_);
  const std::string fromScheme = SchemeOf(from);
  url_ = std::move(target.value);  // errors from here on name the redirect's target
  const auto refuse = [&](const std::string& why) {
    if (plain) return FailBare(ErrorPrefix(from) + "redirect to " + Cut(url_) + " refused: " + why);
    Fail("refused redirect " + why);
  };
  if (redirects_ == client_.redirects.max) {
    if (plain) return FailBare(ErrorPrefix(firstURL_) + "too many redirects");
    return Fail("stopped after " + std::to_string(client_.redirects.max) + " redirects");
  }
  ++redirects_;
  const std::string toScheme = SchemeOf(url_);
  if (fromScheme == "https" && toScheme == "http") return refuse("from https to http");
  if (plain && !Allowed(client_, toScheme)) {
    return refuse("only http and https on the same host");
  }
  if (client_.redirects.sameHost) {
    auto parsed = ParseFor(client_.urls, url_);
    const bool otherHost = parsed.err ? plain : base::ToLowerASCII(parsed.value.host) != firstHost_;
    if (otherHost) {
      return refuse(plain ? "only http and https on the same host" : "to another host");
    }
  }
  if ((status == 301 || status == 302 || status == 303) && method_ != "GET" && method_ != "HEAD") {
    method_ = "GET";  // RFC 9110 section 15.4: the usual rewrite of a redirected POST
    body_.clear();
  }
  StartHop();
}

void HttpTransfer::Abort(const base::Error& cause) {
  if (phase_ == Phase::kDone) return;
  if (hop_ && hop_->headersDone && !hop_->stoppedAtHeaders) {
    HttpResponse resp;
    resp.status = hop_->status;
    resp.bodyErr = cause;
    return Finish({std::move(resp), {}});
  }
  Fail(cause.text());
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::UpperASCII(c) : base::LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

base::Result<HttpRequest> NewRequest(const std::string& method, const std::string& url) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return {{}, base::Error::New("invalid method \"" + method + "\"")};
  }
  auto parsed = ParseServiceURL(url);
  if (parsed.err) return {{}, parsed.err};
  HttpRequest req;
  req.method = method;
  req.url = url;
  return {std::move(req), {}};
}

}  // namespace kestrelix::net
