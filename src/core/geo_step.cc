// The geolocation step: the lookup through connections bound to the interface.
#include "base/log.h"
#include "core/executor.h"
#include "geolocation/bound_client.h"
#include "geolocation/ipinfo.h"

namespace kestrelix::core {

void Executor::detectGeoLocation(const base::ContextPtr& ctx, NetworkDetectResult& result) const {
  base::log::Info("开始IP地理位置查询", {{"接口名称", result.Name}});
  // A client of its own per call: connections are never shared between interfaces.
  const geolocation::HTTPClient client = geolocation::InterfaceBoundClient(
      geolocation::DefaultIPInfoClient().GetHTTPClient(), result.Name, result.IPv4);
  auto location = geolocation::GetIPLocationWithClient(ctx, client);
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

}  // namespace kestrelix::core
