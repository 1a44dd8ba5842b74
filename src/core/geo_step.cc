// The geolocation step: the lookup through connections bound to the interface.
#include "base/log.h"
#include "core/executor.h"
#include "geolocation/bound_client.h"
#include "geolocation/ipinfo.h"

namespace kestrelix::core {
namespace {

// Logs the start and builds the interface's client: a client of its own per call, so
// connections are never shared between interfaces.
geolocation::HTTPClient StartLookup(const NetworkDetectResult& result) {
  base::log::Info("开始IP地理位置查询", {{"接口名称", result.Name}});
  return geolocation::InterfaceBoundClient(geolocation::DefaultIPInfoClient().GetHTTPClient(),
                                           result.Name, result.IPv4);
}

// Writes the lookup's outcome into the interface's record.
void RecordLookup(const base::Result<geolocation::IPLocation>& location,
                  NetworkDetectResult& result) {
  if (location.err) {
    base::log::Error("IP地理位置查询失败", {{"接口名称", result.Name}, {"error", location.err}});
    result.Errors.push_back("IP地理位置查询失败: " + location.err.text());
    return;
  }
  const geolocation::IPLocation& loc = location.value;
  // A service that answered without an address leaves the NAT step's external address.
  result.PublicIP =
      loc.PublicIP.empty() && !result.IPv4ExternalIP.empty() ? result.IPv4ExternalIP : loc.PublicIP;
  result.ISP = loc.ISP;
  result.Country = loc.Country;
  result.Province = loc.Province;
  result.City = loc.City;
}

}  // namespace

net::Task<void> Executor::detectGeoLocation(net::EventLoop& loop, base::ContextPtr ctx,
                                            NetworkDetectResult* result) const {
  geolocation::HTTPClient client = StartLookup(*result);
  auto location = co_await geolocation::GetIPLocationWithClient(*rt_, loop, ctx, std::move(client));
  RecordLookup(location, *result);
}

}  // namespace kestrelix::core
