// Fuzzes the STUN decoder and the reading of address attributes with arbitrary
// datagrams, cut to the receive size as the exchange does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stuncheck/stun_message.h"
#include "stuncheck/stuncheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelix::stuncheck;
  if (size > kMaxDatagram) size = kMaxDatagram;
  auto m = Decode(std::vector<std::uint8_t>(data, data + size));
  if (!m) return 0;
  for (const auto& a : m->attributes) {
    if (a.offset + a.length > m->raw.size()) __builtin_trap();
  }
  const auto p = parse(*m);
  for (const auto* a : {&p.xorAddr, &p.otherAddr, &p.mappedAddr}) {
    if (*a && ((*a)->String().empty() || (*a)->port < 0 || (*a)->port > 65535)) __builtin_trap();
  }
  return 0;
}
