/*
 * Sorts a mapping and a filtering behaviour into a NAT type; inconclusive inputs are taken out
 * first, so the later tests see two real behaviours.
 */
#include "stuncheck/checktype.h"

namespace kestrelix::stuncheck {

std::string CheckType(const detectState& state) {
  const std::string_view m = state.NatMappingBehavior;
  const std::string_view f = state.NatFilteringBehavior;
  if (m.empty() || f.empty() || m == kBehaviorInconclusive || f == kBehaviorInconclusive) {
    return kInconclusive;
  }
  if ((m == kNoNAT || m == kEndpointIndependent) && f == kEndpointIndependent) return kFullCone;
  if (m == kEndpointIndependent && f == kAddressDependent) return kRestrictedCone;
  if (m == kEndpointIndependent && f == kAddressPortDependent) return kPortRestrictedCone;
  if (m == kAddressPortDependent && f == kAddressPortDependent) return kSymmetric;
  // No NAT with address dependent filtering lands here; RunDetection accepts the text as a
  // verdict.
  return std::string(m) + "[NatMappingBehavior] " + std::string(f) + "[NatFilteringBehavior]\n";
}

}  // namespace kestrelix::stuncheck
