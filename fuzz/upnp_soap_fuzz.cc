// SOAP action answers from a gateway: any input gives a value or an error, never a
// crash, and an error always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "upnp/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = kestrelix::upnp::ParseSoapResponse(in, "NewExternalIPAddress");
  if (r.err && r.err.text().empty()) std::abort();
  if (!r.err && r.value.size() > in.size()) std::abort();
  return 0;
}
