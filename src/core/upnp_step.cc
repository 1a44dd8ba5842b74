#include "core/executor.h"

namespace kestrelix::core {

void Executor::detectUPnP(NetworkDetectResult&, const std::string&) const {}

}  // namespace kestrelix::core
