/*
 * Asks up to two HTTPS services for the host's public address and location and turns the first
 * good answer into an IPLocation. GetIPLocationWithClient drives a lookup: each service's method
 * builds its URL from the environment, fetches the body through doHTTPRequest and hands it to a
 * decoder that checks the service's own success mark. Failures are values: each stage puts its
 * prefix in front of the cause, so the combined text tells how far both services got. Copies of
 * one client share its roots and TLS session cache.
 */
#include "geolocation/ipinfo.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "geolocation/decode.h"
#include "net/http_async.h"
#include "net/tls_roots.h"
#include "net/url.h"

namespace kestrelix::geolocation {
namespace {

// A variable set to the empty string counts as unset, so a blank host setting still gives the
// default host.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// "https://" + host + target, refusing a host setting that would reach into the path,
// the query or the credentials of the URL.
base::Result<std::string> ServiceURL(const std::string& hostport, const std::string& target) {
  std::string url = "https://" + hostport + target;
  if (auto err = net::CheckHostPort(hostport)) {
    return {{}, base::Error::New("parse \"" + url + "\": " + err.text())};
  }
  return {url, {}};
}

}  // namespace

std::string IPLocation::String() const {
  return "{PublicIP:" + PublicIP + " Country:" + Country + " Province:" + Province +
         " City:" + City + " ISP:" + ISP + "}";
}

namespace {

HTTPClient LookupClient(std::chrono::milliseconds timeout,
                        std::shared_ptr<const net::TrustedRoots> roots) {
  HTTPClient c;
  c.timeout = timeout;
  c.maxBodyBytes = kMaxBodyBytes;
  c.redirects.max = kMaxRedirects;
  c.bodyOnlyFor200 = true;
  c.acceptGzip = true;
  // One cache per client and its copies (each interface's lookups copy the default
  // client), so every link after the first resumes the services' sessions.
  c.tlsSessions = net::NewTlsSessionCache(roots);
  // Moved only after the session cache was made from the same roots; earlier, the cache would get
  // a null pointer.
  c.roots = std::move(roots);
  return c;
}

std::string Cut(const std::string& s) { return std::string(base::CutUTF8(s)); }

// Works through pointers to the five fields of its own copy; a text field added to IPLocation has
// to join this list, or it passes on uncut.
IPLocation CutLocation(IPLocation l) {
  for (std::string* f : {&l.PublicIP, &l.Country, &l.Province, &l.City, &l.ISP}) *f = Cut(*f);
  return l;
}

}  // namespace

IPInfoClient NewIPInfoClient(std::chrono::milliseconds timeout) {
  return IPInfoClient(LookupClient(timeout, net::ReadTrustedRoots()));
}

const IPInfoClient& DefaultIPInfoClient() {
  static const IPInfoClient client(
      LookupClient(std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultLookupTimeout),
                   net::SharedTrustedRoots()));
  return client;
}

namespace {

// The outcome of one request: the whole body of a 200 answer, or the error that says why
// there is none.
base::Result<std::string> BodyOf(base::Result<net::HttpResponse> resp) {
  if (resp.err) return {{}, base::Wrap("HTTP请求失败", resp.err)};
  if (resp.value.status != 200) {
    return {{}, base::Error::New("API请求失败，状态码: " + std::to_string(resp.value.status))};
  }
  if (resp.value.bodyErr) return {{}, base::Wrap("读取响应失败", resp.value.bodyErr)};
  return {std::move(resp.value.body), {}};
}

// The zone service's answer as a location.
base::Result<IPLocation> BiliLocation(const std::string& body) {
  auto decoded = decodeBiliResponse(body);
  if (decoded.err) return {{}, base::Wrap("解析JSON响应失败", decoded.err)};
  const biliApiResponse& r = decoded.value;
  // An answer without a code passes as zero: {} is a success with five empty texts, and the second
  // service is then not asked. A refusal's message is cut too, as it ends up in the error text.
  if (r.Code != 0) return {{}, base::Error::New("API返回错误: " + Cut(r.Message))};
  return {CutLocation({r.Data.Addr, r.Data.Country, r.Data.Province, r.Data.City, r.Data.ISP}), {}};
}

// The IP-data service's answer as a location.
base::Result<IPLocation> IP138Location(const std::string& body) {
  auto decoded = decodeIP138Response(body);
  if (decoded.err) return {{}, base::Wrap("解析XML响应失败", decoded.err)};
  const ip138XmlResponse& r = decoded.value;
  // Compared exactly, so OK in capitals is an error. The initializer below fills IPLocation by
  // position: the address comes from outside the data element and Region lands in Province.
  if (r.Ret != "ok") return {{}, base::Error::New("API返回错误: " + Cut(r.Ret))};
  return {CutLocation({r.IP, r.Data.Country, r.Data.Region, r.Data.City, r.Data.ISP}), {}};
}

}  // namespace

// The strings, client and headers are taken by value because the coroutine's frame must own them
// while it is suspended; rt and loop are only referred to.
net::Task<base::Result<std::string>> doHTTPRequest(const net::Runtime& rt, net::EventLoop& loop,
                                                   base::ContextPtr ctx, HTTPClient client,
                                                   std::string method, std::string reqURL,
                                                   std::map<std::string, std::string> headers) {
  auto req = net::NewRequest(method, reqURL);
  if (req.err) co_return base::Result<std::string>{{}, base::Wrap("创建请求失败", req.err)};
  for (const auto& [name, value] : headers) req.value.headers.emplace_back(name, value);
  auto resp = co_await net::FetchOnLoop(rt, loop, std::move(client), std::move(req.value), ctx);
  co_return BodyOf(std::move(resp));
}

net::Task<base::Result<IPLocation>> IPInfoClient::getLocationFromBili(const net::Runtime& rt,
                                                                      net::EventLoop& loop,
                                                                      base::ContextPtr ctx) const {
  using Out = base::Result<IPLocation>;
  auto url = ServiceURL(EnvOr("KESTRELIX_ZONE_HOST", kDefaultZoneHost), kZonePath);
  if (url.err) co_return Out{{}, base::Wrap("创建请求失败", url.err)};
  std::map<std::string, std::string> headers{{"User-Agent", kUserAgent}};
  auto body = co_await doHTTPRequest(rt, loop, ctx, client_, "GET", url.value, std::move(headers));
  if (body.err) co_return Out{{}, body.err};
  co_return BiliLocation(body.value);
}

net::Task<base::Result<IPLocation>> IPInfoClient::getLocationFromIP138(const net::Runtime& rt,
                                                                       net::EventLoop& loop,
                                                                       base::ContextPtr ctx) const {
  using Out = base::Result<IPLocation>;
  auto url = ServiceURL(EnvOr("KESTRELIX_IPDATA_HOST", kDefaultIPDataHost), kIPDataPath);
  if (url.err) co_return Out{{}, base::Wrap("解析URL失败", url.err)};
  // Parsed for the error alone; the request uses the text in url.value, with the query added after
  // the checks so that their errors show the URL without it.
  auto parsed = net::ParseServiceURL(url.value);
  if (parsed.err) co_return Out{{}, base::Wrap("解析URL失败", parsed.err)};
  const std::string reqURL = url.value + "?datatype=xml";
  // A std::string must not be built from a null pointer, hence the test below; the header is
  // present even when the variable is unset.
  const char* token = std::getenv("KESTRELIX_IPDATA_TOKEN");
  std::map<std::string, std::string> headers{{"token", token != nullptr ? token : ""},
                                             {"User-Agent", kUserAgent}};
  auto body = co_await doHTTPRequest(rt, loop, ctx, client_, "GET", reqURL, std::move(headers));
  if (body.err) co_return Out{{}, body.err};
  co_return IP138Location(body.value);
}

net::Task<base::Result<IPLocation>> GetIPLocationWithClient(const net::Runtime& rt,
                                                            net::EventLoop& loop,
                                                            base::ContextPtr ctx,
                                                            HTTPClient client) {
  // Held in this coroutine's frame, so client_ stays alive across both awaits.
  const IPInfoClient c(std::move(client));
  auto bili = co_await c.getLocationFromBili(rt, loop, ctx);
  if (!bili.err) {
    base::log::Info("B站API获取地理位置信息成功",
                    {{"public_ip", bili.value.PublicIP}, {"location", bili.value.String()}});
    co_return bili;
  }
  auto ip138 = co_await c.getLocationFromIP138(rt, loop, ctx);
  if (!ip138.err) {
    base::log::Info("IP138 API获取地理位置信息成功",
                    {{"public_ip", ip138.value.PublicIP}, {"location", ip138.value.String()}});
    co_return ip138;
  }
  // Reached only when both failed. An expired context ends here too: the second request is still
  // tried and fails with its own deadline error.
  co_return base::Result<IPLocation>{
      {},
      base::Error::New("获取IP地理位置信息失败: B站错误=" + bili.err.text() +
                       ", IP138错误=" + ip138.err.text())};
}

}  // namespace kestrelix::geolocation
