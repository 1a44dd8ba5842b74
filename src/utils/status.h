// The status record that answers a status query while a run is going.
#pragma once

#include <string>

#include "base/timefmt.h"

namespace kestrelix::utils {

struct PluginInfo {
  std::string Name;
  std::string Version;
};

struct ProbeResult {
  std::string Status;   // "running"
  std::string Message;  // "插件正在运行"
  base::SysTime Timestamp;
  PluginInfo Plugin;
};

}  // namespace kestrelix::utils
