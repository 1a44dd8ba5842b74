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

// An URL field resolved against the base; empty when it cannot be.
std::string ResolvedField(const pugi::xml_node& n, std::string_view name, const std::string& base) {
  auto r = net::ResolveURL(base, base::Trim(Field(n, name), base::kBlanksAndLineEnds));
  return r.err ? std::string() : r.value;
}

base::Error DecodeDevice(const pugi::xml_node& n, const std::string& base, int depth,
                         DescDevice* out) {
  if (depth > kMaxDeviceDepth) {
    return base::Error::New("device description: embedded devices nested deeper than " +
                            std::to_string(kMaxDeviceDepth));
  }
  out->deviceType = Field(n, "deviceType");
  out->friendlyName = Field(n, "friendlyName");
  out->manufacturer = Field(n, "manufacturer");
  out->modelName = Field(n, "modelName");
  out->UDN = Field(n, "UDN");
  for (pugi::xml_node s = xml::Child(xml::Child(n, "serviceList"), "service"); s;
       s = s.next_sibling()) {
    if (s.type() != pugi::node_element || xml::LocalName(s) != "service") continue;
    DescService svc;
    svc.serviceType = Field(s, "serviceType");
    svc.serviceId = Field(s, "serviceId");
    svc.SCPDURL = ResolvedField(s, "SCPDURL", base);
    svc.controlURL = ResolvedField(s, "controlURL", base);
    svc.eventSubURL = ResolvedField(s, "eventSubURL", base);
    out->services.push_back(std::move(svc));
  }
  for (pugi::xml_node d = xml::Child(xml::Child(n, "deviceList"), "device"); d;
       d = d.next_sibling()) {
    if (d.type() != pugi::node_element || xml::LocalName(d) != "device") continue;
    DescDevice child;
    if (base::Error err = DecodeDevice(d, base, depth + 1, &child)) return err;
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
  RootDevice out;
  const std::string urlBase(base::Trim(Field(root, "URLBase"), base::kBlanksAndLineEnds));
  if (urlBase.empty()) {
    out.urlBase = location;
  } else {
    // A relative URLBase is taken relative to where the document came from.
    auto r = net::ResolveURL(location, urlBase);
    if (r.err) return {{}, base::Wrap("device description: URLBase", r.err)};
    out.urlBase = r.value;
  }
  const pugi::xml_node device = xml::Child(root, "device");
  if (!device) return {{}, base::Error::New("device description: no <device> element")};
  if (base::Error err = DecodeDevice(device, out.urlBase, 1, &out.device)) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace kestrelix::upnp
