#include "base/log.h"
#include "core/executor.h"
#include "upnp/upnp.h"

namespace kestrelix::core {
namespace {

// The probe's outcome into the interface's record: the error line, or the gateway.
void record(const upnp::Upnp& probe, const base::Error& err, NetworkDetectResult& result) {
  if (err) {
    result.Errors.push_back("UPnP探测失败: " + err.text());
    return;
  }
  if (!probe.IsConnected()) return;
  result.UPnPEnabled = true;
  result.UPnPGateway = probe.Gateway;
  result.UPnPDevice = probe.Device;
  result.UPnPPublicIP = probe.Public;
}

}  // namespace

// The UPnP step takes no context: the probe is bounded by its own limits, not by the
// run's deadline - the collection time (30 s), then one limit of 15 s (upnp::kProbeLimit)
// for every fetch, search and SOAP call together.
net::Task<void> Executor::detectUPnPOnLoop(net::EventLoop& loop, NetworkDetectResult* result,
                                           std::string privateIPv4) const {
  base::log::Info("开始UPnP探测", {{"接口名称", result->Name}, {"IP", privateIPv4}});
  upnp::Upnp probe = upnp::NewUpnp();
  const base::Error err = co_await probe.DetectWithIPOnLoop(loop, privateIPv4);
  record(probe, err, *result);
}

}  // namespace kestrelix::core
