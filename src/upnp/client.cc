#include "upnp/client.h"

#include "base/log.h"
#include "upnp/host_search.h"
#include "upnp/http_fetch.h"
#include "upnp/soap.h"

namespace kestrelix::upnp {

base::Result<RootDevice> FetchRootDevice(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.timeout = kDescriptionTimeout;
  req.maxBody = kMaxDescriptionBody;
  req.followRedirects = true;
  auto r = Fetch(req);
  if (r.err) return {{}, r.err};
  if (r.value.status != 200) {
    return {{}, base::Error::New("GET " + url + ": HTTP status " + std::to_string(r.value.status))};
  }
  return ParseRootDevice(r.value.body, url);
}

namespace {

class RealClient final : public Client {
 public:
  base::Result<RootDevice> FetchRootDevice(const std::string& url) override {
    return upnp::FetchRootDevice(url);
  }

  base::Result<std::vector<ConnectionClient>> FindConnectionClients(
      const std::string& serviceType) override {
    auto answers = SearchHostWide(serviceType);
    if (answers.err) return {{}, answers.err};
    std::vector<ConnectionClient> out;
    for (const SearchAnswer& a : answers.value) {
      auto root = upnp::FetchRootDevice(a.location);
      if (root.err) {
        base::log::Info("upnp: skipping a device whose description could not be read",
                        {{"error", root.err}});
        continue;
      }
      const std::size_t before = out.size();
      VisitServices(root.value.device, [&](const DescService& s) {
        if (s.serviceType == serviceType) out.push_back({s.serviceType, s.controlURL, a.location});
      });
      if (out.size() == before) {
        base::log::Info("upnp: device answered the search but describes no " + serviceType);
      }
    }
    return {std::move(out), {}};
  }

  base::Result<std::string> GetExternalIPAddress(const ConnectionClient& c) override {
    return CallAction(c.controlURL, c.serviceType, "GetExternalIPAddress", "NewExternalIPAddress");
  }
};

}  // namespace

std::shared_ptr<Client> NewClient() { return std::make_shared<RealClient>(); }

}  // namespace kestrelix::upnp
