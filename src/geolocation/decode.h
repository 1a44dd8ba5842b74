// Decoders of the two lookup services' answers.
//
// Both follow the same leniency: keys or elements a record does not name are ignored and
// absent ones leave their field empty (an absent `code` reads as 0). Everything else that
// does not fit the record is an error:
//   - JSON (the zone service): the body is exactly one JSON value; a member of the wrong
//     type (a `code` given as text or as a fraction, `data` that is not an object) fails;
//     `null` anywhere leaves the field as it is. Invalid UTF-8 inside strings reads as
//     U+FFFD, and so does the escape of an unpaired UTF-16 surrogate ("\ud800").
//   - XML (the IP-data service): the root element's name is not looked at; an element's
//     text is its own character data (nested elements skipped); a repeated element
//     overrides an earlier one; the document is UTF-8 and a prolog that declares another
//     encoding fails, as does invalid UTF-8; so does a document that is not well-formed in
//     its references or characters (an undeclared entity such as &nbsp;, a bare "&", an
//     illegal character or a reference to one) or that declares an entity. The document
//     is read as a stream (net/xml.h): reading ends with the root element, at the element
//     or nesting cap, and what follows is not looked at.
// Error texts are the decoder's own wording, without the prefix the caller adds; any text
// of the answer they quote is cut at base::kMaxPeerTextBytes.
//
// Thread-safety: pure functions. Memory: JSON is bounded by a small multiple of the input,
// and arrays and objects nested deeper than kMaxJSONDepth fail before a tree is built; XML
// keeps the record's fields only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrelix::geolocation {

// Most JSON arrays and objects open at once (the answer's own object is the first, its
// `data` object the second). The answers nest two levels; the bound keeps a body of
// brackets from costing a tree node and a parser state per byte.
inline constexpr int kMaxJSONDepth = 32;

struct biliIPData {
  std::string Addr;
  std::string Country;
  std::string Province;
  std::string City;
  std::string ISP;
};

struct biliApiResponse {
  std::int64_t Code = 0;
  std::string Message;
  biliIPData Data;
};

struct ip138LocationXmlInfo {
  std::string Country;
  std::string Region;
  std::string City;
  std::string District;
  std::string ISP;
  std::string Zone;
};

struct ip138XmlResponse {
  std::string Ret;
  std::string IP;
  ip138LocationXmlInfo Data;
};

[[nodiscard]] base::Result<biliApiResponse> decodeBiliResponse(std::string_view body);
[[nodiscard]] base::Result<ip138XmlResponse> decodeIP138Response(std::string_view body);

}  // namespace kestrelix::geolocation
