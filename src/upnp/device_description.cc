#include "upnp/device_description.h"

#include <pugixml.hpp>

#include "base/strings.h"
#include "net/url.h"
#include "net/xml.h"

namespace kestrelix::upnp {
namespace {

namespace xml = net::xml;

std::string Field(const pugi::xml_node& n, std::string_view name) {
  return xml::Text(xml::Child(n, name));
}

// What is still left to read of one description.
struct Budget {
  std::size_t devices = kMaxDevices;
  std::size_t services = kMaxServices;
};

base::Error DecodeDevice(const pugi::xml_node& n, int depth, Budget* left, DescDevice* out) {
  if (depth > kMaxDeviceDepth) {
    return base::Error::New("device description: embedded devices nested deeper than " +
                            std::to_string(kMaxDeviceDepth));
  }
  --left->devices;
  out->deviceType = Field(n, "deviceType");
  out->friendlyName = Field(n, "friendlyName");
  out->manufacturer = Field(n, "manufacturer");
  out->modelName = Field(n, "modelName");
  out->UDN = Field(n, "UDN");
  // Bounded by kMaxServices over the whole tree; the siblings walked past are nodes of a
  // body already bounded by its fetch, and nothing is kept from them.
  for (pugi::xml_node s = xml::Child(xml::Child(n, "serviceList"), "service");
       s && left->services > 0; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || xml::LocalName(s) != "service") continue;
    --left->services;
    DescService svc;
    svc.serviceType = Field(s, "serviceType");
    svc.serviceId = Field(s, "serviceId");
    std::string control(base::Trim(Field(s, "controlURL"), base::kBlanksAndLineEnds));
    if (control.size() <= kMaxURLBytes) svc.controlURL = std::move(control);
    out->services.push_back(std::move(svc));
  }
  // Bounded by kMaxDevices over the whole tree, and in depth by kMaxDeviceDepth.
  for (pugi::xml_node d = xml::Child(xml::Child(n, "deviceList"), "device"); d && left->devices > 0;
       d = d.next_sibling()) {
    if (d.type() != pugi::node_element || xml::LocalName(d) != "device") continue;
    DescDevice child;
    if (base::Error err = DecodeDevice(d, depth + 1, left, &child)) return err;
    out->devices.push_back(std::move(child));
  }
  return {};
}

}  // namespace

base::Result<RootDevice> ParseRootDevice(std::string_view text, const std::string& location) {
  pugi::xml_document doc;
  // parse_default: no DOCTYPE processing, only the predefined and numeric entities.
  const pugi::xml_parse_result pr =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!pr) {
    return {
        {},
        base::Error::New(std::string("device description: malformed XML: ") + pr.description())};
  }
  const pugi::xml_node root = doc.document_element();
  if (xml::LocalName(root) != "root" || xml::NamespaceOf(root) != kDeviceNamespace) {
    return {{},
            base::Error::New("device description: root element is not <root> in " +
                             std::string(kDeviceNamespace))};
  }
  if (location.size() > kMaxURLBytes) {
    return {{},
            base::Error::New("device description: LOCATION longer than " +
                             std::to_string(kMaxURLBytes) + " bytes")};
  }
  RootDevice out;
  const std::string urlBase(base::Trim(Field(root, "URLBase"), base::kBlanksAndLineEnds));
  if (urlBase.empty()) {
    out.urlBase = location;
  } else {
    // A relative URLBase is taken relative to where the document came from. The cap is
    // checked before resolving and again after, since escaping may lengthen the text.
    const auto tooLong = [] {
      return base::Error::New("device description: URLBase longer than " +
                              std::to_string(kMaxURLBytes) + " bytes");
    };
    if (urlBase.size() > kMaxURLBytes) return {{}, tooLong()};
    auto r = net::ResolveURL(location, urlBase);
    if (r.err) return {{}, base::Wrap("device description: URLBase", r.err)};
    if (r.value.size() > kMaxURLBytes) return {{}, tooLong()};
    out.urlBase = std::move(r.value);
  }
  const pugi::xml_node device = xml::Child(root, "device");
  if (!device) return {{}, base::Error::New("device description: no <device> element")};
  Budget left;
  if (base::Error err = DecodeDevice(device, 1, &left, &out.device)) return {{}, err};
  return {std::move(out), {}};
}

std::string ResolveControlURL(const RootDevice& root, const DescService& s) {
  // An empty control URL would resolve to the base itself, which is no control endpoint.
  if (s.controlURL.empty()) return {};
  auto r = net::ResolveURL(root.urlBase, s.controlURL);
  return r.err ? std::string() : r.value;
}

}  // namespace kestrelix::upnp
