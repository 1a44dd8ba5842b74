// The STUN codec: RFC 5389 messages with the RFC 5780 attributes, as this system sends
// and reads them.
//
// Requests are Binding Requests with no attribute or with one CHANGE-REQUEST (RFC 5780
// section 7.2); nothing else is ever attached (no SOFTWARE, MESSAGE-INTEGRITY or
// FINGERPRINT). Decoding is deliberately lenient: any class and method decode, unknown
// attributes are skipped, and an unreadable address attribute is simply absent.
//
// Thread-safety: Message is a plain value; distinct values may be used concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ip.h"

namespace kestrelix::stuncheck {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;  // RFC 5389 section 6
inline constexpr std::size_t kHeaderSize = 20;             // RFC 5389 section 6
inline constexpr std::size_t kTransactionIDSize = 12;      // 96 bits

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;     // RFC 5389 section 15.1
inline constexpr std::uint16_t kAttrChangeRequest = 0x0003;     // RFC 5780 section 7.2
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;  // RFC 5389 section 15.2
// The pre-standard code point of XOR-MAPPED-ADDRESS, still sent by old servers; read as
// 0x0020.
inline constexpr std::uint16_t kAttrXorMappedAddressOld = 0x8020;
inline constexpr std::uint16_t kAttrOtherAddress = 0x802C;  // RFC 5780 section 7.4

// CHANGE-REQUEST flag bits (RFC 5780 section 7.2).
inline constexpr std::uint32_t kChangeIP = 0x04;
inline constexpr std::uint32_t kChangePort = 0x02;

using TransactionID = std::array<std::uint8_t, kTransactionIDSize>;

struct Attribute {
  std::uint16_t type = 0;  // 0x8020 already folded into 0x0020
  std::size_t offset = 0;  // of the value within Message::raw
  std::size_t length = 0;  // of the value, without padding
};

// One message. `raw` holds the encoded bytes (for a decoded message, the datagram it was
// decoded from, possibly with trailing bytes beyond the declared length).
struct Message {
  std::vector<std::uint8_t> raw;
  std::uint16_t type = 0;
  TransactionID transaction_id{};
  std::vector<Attribute> attributes;

  // The first attribute of `type`, or nullptr.
  const Attribute* Find(std::uint16_t type) const;
  std::span<const std::uint8_t> Value(const Attribute& a) const {
    return std::span<const std::uint8_t>(raw).subspan(a.offset, a.length);
  }

  // Draws a new transaction ID from the system's cryptographic source and writes it into
  // `raw` in place.
  void NewTransactionID();
};

// A Binding Request; `change_flags` 0 means no CHANGE-REQUEST (20 bytes on the wire),
// otherwise one CHANGE-REQUEST with that flag word (28 bytes). The transaction ID is
// stamped at every send.
Message NewBindingRequest(std::uint32_t change_flags = 0);

// Decodes one datagram; nullopt when it is not a STUN message (RFC 5389 section 6: at
// least 20 bytes, the magic cookie, the declared length within the datagram, attributes
// that fill the declared length exactly). Bytes past the declared length are ignored.
std::optional<Message> Decode(std::vector<std::uint8_t> datagram);

// An address attribute's content.
struct AddressValue {
  base::IP ip;
  int port = 0;
  // "host:port", an IPv6 host in brackets, IPv4 (also IPv4-mapped) dotted.
  std::string String() const;
};

// Reads MAPPED-ADDRESS / OTHER-ADDRESS layout, or the XOR-MAPPED-ADDRESS layout with the
// message's own transaction ID. nullopt when the attribute is unreadable: a family word
// other than 1 or 2, a value of 4 bytes or fewer, or (XOR layout) an address part longer
// than the family's address. A short address part is padded with zero bytes.
std::optional<AddressValue> ReadAddress(const Message& m, const Attribute& a, bool xored);

// What the behaviour tests read from a reply.
struct ParseResult {
  std::optional<AddressValue> xorAddr;
  std::optional<AddressValue> otherAddr;
  std::optional<AddressValue> mappedAddr;
};
ParseResult parse(const Message& msg);

// Encoding helpers for servers (test peers, benchmarks, fuzz seeds).
struct EncodedAttribute {
  std::uint16_t type;
  std::vector<std::uint8_t> value;
};
std::vector<std::uint8_t> Encode(std::uint16_t type, const TransactionID& id,
                                 const std::vector<EncodedAttribute>& attrs);
EncodedAttribute AddressAttribute(std::uint16_t type, const base::IP& ip, int port);
EncodedAttribute XorAddressAttribute(std::uint16_t type, const base::IP& ip, int port,
                                     const TransactionID& id);

}  // namespace kestrelix::stuncheck
