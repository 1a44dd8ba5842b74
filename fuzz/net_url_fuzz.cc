// URL and host:port texts from peers and settings: any input parses or gives an error with
// a text, never a crash; a service URL that parses prints as a URL that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/host_port.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelix::net;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto service = ParseServiceURL(in);
  if (service.err && service.err.text().empty()) std::abort();
  if (!service.err) {
    auto again = ParseServiceURL(service.value.String());
    if (again.err || again.value.host != service.value.host ||
        again.value.port != service.value.port || again.value.target != service.value.target) {
      std::abort();
    }
  }
  auto peer = ParsePeerURL(in);
  if (peer.err && peer.err.text().empty()) std::abort();
  auto resolved = ResolveURL("http://10.0.0.1:5000/rootDesc.xml", in);
  if (resolved.err && resolved.err.text().empty()) std::abort();
  (void)CheckHostPort(in);
  (void)HostAsWritten(in);
  (void)IsFetchableURL(in);
  // A peer URL's host never keeps the brackets of an IPv6 literal.
  if (auto parts = SplitPeerURL(in);
      !parts.err && parts.value.host.find('[') != std::string::npos) {
    std::abort();
  }
  std::string host, port;
  if (!SplitHostPort(in, &host, &port) && host.size() + port.size() >= in.size()) std::abort();
  return 0;
}
