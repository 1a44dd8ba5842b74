// The interface NAT report: a vote's record translated into the document's NAT fields.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/result.h"
#include "stuncheck/types.h"

namespace kestrelix::core {

// The document's NAT type name and number.
struct NATTypeName {
  std::string name;
  std::int64_t number = 0;
};

// "OpenInternet"/0 when the behaviours show no NAT with endpoint-independent filtering;
// otherwise by the record's NATType ("FullCone"/1 ... "Symmetric"/4); "Inconclusive"/5
// for anything else (a combination text included).
NATTypeName natTypeName(const stuncheck::DetectResult& res);

// Writes the vote's outcome (record `res`, error `err`) into the IPv4 or IPv6 field set
// of `result`: error lines appended, name and number always, the external address when
// the record has one, confidence 100 only when the vote found a winner, the vote's counts
// always.
void applyNATVote(NetworkDetectResult& result, const stuncheck::DetectResult& res,
                  const base::Error& err, const std::string& ipType, bool isIPv4);

}  // namespace kestrelix::core
