// Classification of a mapping/filtering behaviour pair into a NAT type.
#pragma once

#include <string>

#include "stuncheck/types.h"

namespace kestrelix::stuncheck {

// "Inconclusive" when either behaviour is empty or "inconclusive"; the cone types and
// "Symmetric" for their pairs; for every other pair the combination text
// "<M>[NatMappingBehavior] <F>[NatFilteringBehavior]\n".
std::string CheckType(const detectState& state);

}  // namespace kestrelix::stuncheck
