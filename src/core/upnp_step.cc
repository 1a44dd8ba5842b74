#include "base/log.h"
#include "core/executor.h"
#include "upnp/upnp.h"

namespace kestrelix::core {

// The UPnP step takes no context: the probe is bounded by its own limits, not by the
// run's deadline - the collection time (30 s, plus one last read of 500 ms), then one
// limit of 15 s (upnp::kProbeLimit) for every fetch, search and SOAP call together.
void Executor::detectUPnP(NetworkDetectResult& result, const std::string& privateIPv4) const {
  base::log::Info("开始UPnP探测", {{"接口名称", result.Name}, {"IP", privateIPv4}});
  upnp::Upnp probe = upnp::NewUpnp();
  if (base::Error err = probe.DetectWithIP(privateIPv4)) {
    result.Errors.push_back("UPnP探测失败: " + err.text());
    return;
  }
  if (!probe.IsConnected()) return;
  result.UPnPEnabled = true;
  result.UPnPGateway = probe.Gateway;
  result.UPnPDevice = probe.Device;
  result.UPnPPublicIP = probe.Public;
}

}  // namespace kestrelix::core
