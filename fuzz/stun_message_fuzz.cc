// Fuzzes the STUN decoder, the matching of a datagram to the request in flight and the
// reading of address attributes with arbitrary datagrams, cut to the receive size as the
// exchange does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stuncheck/stun_message.h"
#include "stuncheck/stuncheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelix::stuncheck;
  if (size > kMaxDatagram) size = kMaxDatagram;
  // Matched against its own transaction ID, a datagram is an answer exactly when it
  // decodes as a response.
  if (size >= kHeaderSize) {
    TransactionID id;
    std::copy(data + 8, data + kHeaderSize, id.begin());
    const auto answer = MatchAnswer(std::span<const std::uint8_t>(data, size), id);
    const auto any = Decode(std::vector<std::uint8_t>(data, data + size));
    if (answer.has_value() != (any && (any->type & 0x0100) != 0)) __builtin_trap();
    id[0] ^= 1;
    if (MatchAnswer(std::span<const std::uint8_t>(data, size), id)) __builtin_trap();
  }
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
