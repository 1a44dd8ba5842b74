#include "core/executor.h"

namespace kestrelix::core {

void Executor::detectNAT(const base::ContextPtr&, NetworkDetectResult&, const std::string&,
                         const std::string&, const std::string&, bool) const {}

}  // namespace kestrelix::core
