#include "core/upnp_step.h"

#include <utility>

#include "base/log.h"
#include "core/executor.h"
#include "upnp/upnp.h"

namespace kestrelix::core {
namespace {

// The IPv4 addresses among "address/prefix-length" texts; IPv6 ones, IPv4-mapped
// included, are not.
std::vector<base::CIDR> IPv4Of(const std::vector<std::string>& texts) {
  std::vector<base::CIDR> out;
  for (const std::string& t : texts) {
    if (t.find(':') != std::string::npos) continue;
    if (auto c = base::ParseCIDR(t); c && c->ip.Is4()) out.push_back(*c);
  }
  return out;
}

}  // namespace

upnp::HostInterfaces UPnPHostOf(const std::vector<NetInterface>& all) {
  upnp::HostInterfaces host;
  host.reserve(all.size());
  for (const NetInterface& ni : all) {
    upnp::HostInterface h;
    h.name = ni.name;
    h.flags = ni.flags;
    h.ipv4 = IPv4Of(ni.addrs);
    for (const base::CIDR& p : IPv4Of(ni.peers)) h.peers.push_back(p.ip);
    host.push_back(std::move(h));
  }
  return host;
}

// The UPnP step takes no context: the probe is bounded by its own limits, not by the
// run's deadline - the collection time (30 s), then one limit of 15 s (upnp::kProbeLimit)
// for every fetch, search and SOAP call together.
net::Task<void> Executor::detectUPnP(net::EventLoop& loop, NetworkDetectResult* result,
                                     std::string privateIPv4,
                                     std::shared_ptr<const upnp::HostInterfaces> host) const {
  base::log::Info("开始UPnP探测", {{"接口名称", result->Name}, {"IP", privateIPv4}});
  upnp::Upnp probe(runtime(), std::move(host));
  const upnp::ProbeResult got = co_await probe.DetectWithIP(loop, privateIPv4);
  if (got.Error) {
    result->Errors.push_back("UPnP探测失败: " + got.Error.text());
    co_return;
  }
  if (!got.IsConnected()) co_return;
  result->UPnPEnabled = true;
  result->UPnPGateway = got.Gateway;
  result->UPnPDevice = got.Device;
  result->UPnPPublicIP = got.Public;
}

}  // namespace kestrelix::core
