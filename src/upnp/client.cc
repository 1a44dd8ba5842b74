#include "upnp/client.h"

#include "base/log.h"
#include "base/utf8.h"
#include "net/http.h"
#include "upnp/host_search.h"
#include "upnp/soap.h"

namespace kestrelix::upnp {

std::chrono::milliseconds Within(std::chrono::milliseconds own, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::min(own, left);
}

base::Result<RootDevice> FetchRootDevice(const std::string& url, const Link* via,
                                         std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return {{}, base::Error::New("GET: UPnP time limit reached")};
  net::HttpRequest req;
  req.url = url;
  auto r = net::Do(
      nullptr, HttpClientThrough(via, timeout, kMaxDescriptionBody, /*followRedirects=*/true), req);
  if (r.err) return {{}, r.err};
  if (r.value.status != 200) {
    return {{},
            base::Error::New("GET " + std::string(base::CutUTF8(url)) + ": HTTP status " +
                             std::to_string(r.value.status))};
  }
  return ParseRootDevice(r.value.body, url);
}

namespace {

class RealClient final : public Client {
 public:
  base::Result<RootDevice> FetchRootDevice(const std::string& url, const Link& via,
                                           Deadline deadline) override {
    return upnp::FetchRootDevice(url, &via, Within(kDescriptionTimeout, deadline));
  }

  base::Result<std::vector<ConnectionClient>> FindConnectionClients(const std::string& serviceType,
                                                                    Deadline deadline) override {
    const auto window = Within(kSearchWindow, deadline);
    if (window.count() <= 0) return {{}, base::Error::New("ssdp search: UPnP time limit reached")};
    auto answers = SearchHostWide(serviceType, window);
    if (answers.err) return {{}, answers.err};
    std::vector<ConnectionClient> out;
    long unreadable = 0, without = 0, offLink = 0;
    base::Error firstErr;
    // At most kMaxSearchAnswers fetches; the services kept stop at kMaxConnectionClients.
    for (const SearchAnswer& a : answers.value) {
      if (out.size() >= kMaxConnectionClients) break;
      auto root = upnp::FetchRootDevice(a.location, &a.via, Within(kDescriptionTimeout, deadline));
      if (root.err) {
        if (!firstErr) firstErr = root.err;
        ++unreadable;
        continue;
      }
      const std::size_t before = out.size();
      // The walk visits at most kMaxServices services; only the control URLs of the
      // services searched for are resolved.
      VisitServices(root.value.device, [&](const DescService& s) {
        if (s.serviceType != serviceType || out.size() >= kMaxConnectionClients) return;
        std::string control = ResolveControlURL(root.value, s);
        if (!a.via.Admits(control)) {
          ++offLink;
          return;
        }
        out.push_back({s.serviceType, std::move(control), a.location, a.via});
      });
      if (out.size() == before) ++without;
    }
    if (unreadable + without + offLink > 0) {
      base::log::Info("upnp: devices passed over after the search", {{"st", serviceType},
                                                                     {"unreadable", unreadable},
                                                                     {"without_service", without},
                                                                     {"off_link_control", offLink},
                                                                     {"error", firstErr}});
    }
    return {std::move(out), {}};
  }

  base::Result<std::string> GetExternalIPAddress(const ConnectionClient& c,
                                                 Deadline deadline) override {
    const auto limit = Within(kSoapTimeout, deadline);
    if (limit.count() <= 0) return {{}, base::Error::New("SOAP: UPnP time limit reached")};
    return CallAction(c.controlURL, c.serviceType, "GetExternalIPAddress", "NewExternalIPAddress",
                      limit, &c.via);
  }
};

}  // namespace

std::shared_ptr<Client> NewClient() { return std::make_shared<RealClient>(); }

}  // namespace kestrelix::upnp
