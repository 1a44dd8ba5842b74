// The plugin's identity and the status record that answers a status query while a run is
// going. The identity is shared with the result document (core/result.h).
#pragma once

#include <string>

#include "base/timefmt.h"

namespace kestrelix::utils {

// The plugin's name and version as the documents show them.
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
