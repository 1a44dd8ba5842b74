// SOAP action answers from a gateway: any input gives a value or an error, never a
// crash; an error always has a text; the value is at most kMaxSoapTextBytes; and an answer
// read as a stream in pieces of any size reads exactly as the whole one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upnp/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = kestrelix::upnp::ParseSoapResponse(in, "NewExternalIPAddress");
  if (r.err && r.err.text().empty()) std::abort();
  if (!r.err && r.value.size() > std::min(in.size(), kestrelix::upnp::kMaxSoapTextBytes)) {
    std::abort();
  }
  kestrelix::upnp::SoapReader reader("NewExternalIPAddress");
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (std::size_t i = 0; i < size && reader.Feed(in.substr(i, piece)); i += piece) {
  }
  auto pieces = reader.Finish();
  // expat may word a fault differently by where the input was cut; nothing else differs.
  const bool bothMalformed = pieces.err.text().find("malformed XML: ") != std::string::npos &&
                             r.err.text().find("malformed XML: ") != std::string::npos;
  if (pieces.err.text() != r.err.text() && !bothMalformed) std::abort();
  if (pieces.value != r.value) std::abort();
  return 0;
}
