// IP-data service answers (XML): any input gives a record or an error with a text, never
// a crash; decoded texts never exceed the input in size; an error quotes at most a cut
// of the input, so its text stays bounded whatever the input's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "geolocation/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = kestrelix::geolocation::decodeIP138Response(in);
  if (r.err && r.err.text().empty()) std::abort();
  // The decoder's own words plus one cut quote.
  if (r.err.text().size() > 2 * kestrelix::base::kMaxPeerTextBytes) std::abort();
  if (!r.err) {
    const auto& v = r.value;
    const auto& d = v.Data;
    for (const std::string* s :
         {&v.Ret, &v.IP, &d.Country, &d.Region, &d.City, &d.District, &d.ISP, &d.Zone}) {
      if (s->size() > in.size()) std::abort();
    }
  }
  return 0;
}
