#include "core/executor.h"

namespace kestrelix::core {

void Executor::detectGeoLocation(const base::ContextPtr&, NetworkDetectResult&) const {}

}  // namespace kestrelix::core
