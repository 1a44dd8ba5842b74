/*
 * Turns XML parser callbacks into a device tree, using a stack of open elements indexed by depth.
 * OnStart classifies each element from its parent's kind and points the new entry at the part of
 * out_ it fills; OnText appends to that target and OnEnd clears the entry. An element that matches
 * nothing stays kIgnored, and so does everything below it. Feed drives these callbacks, and Finish
 * then reports any failure, settles the base URL and moves the tree out. Control URLs are resolved
 * later, one at a time, against that base.
 */
#include "upnp/device_description.h"

#include "base/strings.h"
#include "net/url.h"

namespace kestrelix::upnp {
namespace {

namespace xml = net::xml;

// The children a device, a service or the root element takes once each (the first one
// counts, as a reader that looks the child up by name would find it), as bits of Open::seen.
struct Child {
  std::string_view name;
  unsigned bit;
  bool url;  // trimmed and kept up to kMaxURLBytes + 1 bytes, so an overlong one shows
};
constexpr Child kDeviceFields[] = {{"deviceType", 1u << 0, false},
                                   {"friendlyName", 1u << 1, false},
                                   {"manufacturer", 1u << 2, false},
                                   {"modelName", 1u << 3, false},
                                   {"UDN", 1u << 4, false}};
// These continue the bits of kDeviceFields, since a device's fields and its two lists share one
// `seen` mask; a new device field needs a bit that neither uses. The root and service masks belong
// to other entries, so they can start again at bit 0.
constexpr unsigned kSeenServiceList = 1u << 5;
constexpr unsigned kSeenDeviceList = 1u << 6;
constexpr Child kServiceFields[] = {
    {"serviceType", 1u << 0, false}, {"serviceId", 1u << 1, false}, {"controlURL", 1u << 2, true}};
constexpr unsigned kSeenURLBase = 1u << 0;
constexpr unsigned kSeenRootDevice = 1u << 1;

// The last return catches any other name, so callers pass only names found in kDeviceFields. A row
// added to that table needs a branch here, or its text would land in UDN.
std::string* FieldOf(DescDevice& d, std::string_view name) {
  if (name == "deviceType") return &d.deviceType;
  if (name == "friendlyName") return &d.friendlyName;
  if (name == "manufacturer") return &d.manufacturer;
  if (name == "modelName") return &d.modelName;
  return &d.UDN;
}

std::string* FieldOf(DescService& s, std::string_view name) {
  if (name == "serviceType") return &s.serviceType;
  if (name == "serviceId") return &s.serviceId;
  return &s.controlURL;
}

}  // namespace

RootDeviceReader::RootDeviceReader(std::string location)
    : location_(std::move(location)), open_(1), parser_(this) {
  // Depths run from 0 to kMaxDepth, so with this reserve the resize in OnStart does not
  // reallocate.
  open_.reserve(xml::kMaxDepth + 1);
}

bool RootDeviceReader::Feed(std::string_view bytes) { return parser_.Feed(bytes); }

RootDeviceReader::Open* RootDeviceReader::Parent(int depth) {
  return depth >= 1 && static_cast<std::size_t>(depth) <= open_.size() ? &open_[depth - 1]
                                                                       : nullptr;
}

void RootDeviceReader::StartField(Open& o, Open& parent, std::string_view local) {
  const auto take = [&](const Child& c, std::string* target) {
    // A repeated child leaves `o` as kIgnored, so its text is dropped. The bit is set when the
    // element starts, so an empty first element still blocks a later one with text.
    if ((parent.seen & c.bit) != 0) return;
    parent.seen |= c.bit;
    o.kind = Kind::kField;
    o.text = std::make_unique<xml::TextField>(target, c.url ? kMaxURLBytes + 1 : kMaxTextBytes,
                                              /*trim=*/c.url);
  };
  if (parent.kind == Kind::kDevice) {
    for (const Child& c : kDeviceFields) {
      if (local == c.name) take(c, FieldOf(*parent.device, local));
    }
  } else if (parent.kind == Kind::kService) {
    for (const Child& c : kServiceFields) {
      if (local == c.name) take(c, FieldOf(*parent.service, local));
    }
  } else if (parent.kind == Kind::kRoot && local == "URLBase") {
    take({"URLBase", kSeenURLBase, true}, &urlBase_);
  }
}

void RootDeviceReader::StartDevice(Open& o, Open& parent, DescDevice* d) {
  // The root device is level 1. Its device list copies that 1, so a device inside the list gets
  // level 2, and so on; level 16 is accepted and level 17 fails the whole document.
  const int level = parent.kind == Kind::kRoot ? 1 : parent.deviceDepth + 1;
  if (level > kMaxDeviceDepth) {
    return parser_.Fail(
        base::Error::New("device description: embedded devices nested deeper than " +
                         std::to_string(kMaxDeviceDepth)));
  }
  // The root device is counted too, so of 32 devices at most 31 are embedded ones.
  --devicesLeft_;
  o.kind = Kind::kDevice;
  o.device = d;
  o.deviceDepth = level;
}

void RootDeviceReader::OnStart(int depth, std::string_view name, const char** attrs) {
  // Coming back from a deeper element, this also shrinks the stack and drops stale entries. The
  // references below are taken after the resize because a resize can invalidate them.
  open_.resize(static_cast<std::size_t>(depth) + 1);  // depth <= kMaxDepth
  Open& o = open_[depth];
  o = Open{};
  Open& parent = open_[depth - 1];
  const std::string_view local = xml::LocalName(name);
  if (depth == 1) {
    // The namespace is checked on the root alone; below it, elements match by local name, so
    // `d:device` and `device` read the same.
    if (local != "root" || xml::NamespaceIn(name, attrs) != kDeviceNamespace) {
      return parser_.Fail(base::Error::New("device description: root element is not <root> in " +
                                           std::string(kDeviceNamespace)));
    }
    sawRoot_ = true;
    o.kind = Kind::kRoot;
    return;
  }
  switch (parent.kind) {
    case Kind::kRoot:
      if (local == "device" && (parent.seen & kSeenRootDevice) == 0) {
        parent.seen |= kSeenRootDevice;
        sawDevice_ = true;
        return StartDevice(o, parent, &out_.device);
      }
      // A second <device> under the root also comes here, matches no field and is ignored with its
      // contents.
      return StartField(o, parent, local);
    case Kind::kDevice:
      return StartInDevice(o, parent, local);
    case Kind::kServiceList:
      return StartService(o, parent, local);
    case Kind::kDeviceList:
      if (local != "device" || devicesLeft_ == 0) return;
      // Growing this vector may move earlier siblings, but their entries were cleared when they
      // ended. The open ancestors live in other vectors or in out_, so the pointers still on the
      // stack stay valid.
      parent.device->devices.emplace_back();
      return StartDevice(o, parent, &parent.device->devices.back());
    case Kind::kService:
      return StartField(o, parent, local);
    default:
      return;  // inside an element nothing is taken from
  }
}

void RootDeviceReader::StartInDevice(Open& o, Open& parent, std::string_view local) {
  if (local == "serviceList" && (parent.seen & kSeenServiceList) == 0) {
    parent.seen |= kSeenServiceList;
    o.kind = Kind::kServiceList;
    o.device = parent.device;
    return;
  }
  if (local == "deviceList" && (parent.seen & kSeenDeviceList) == 0) {
    parent.seen |= kSeenDeviceList;
    o.kind = Kind::kDeviceList;
    o.device = parent.device;
    // StartDevice sees the list, not the device, as the parent, so the level has to be carried
    // through it.
    o.deviceDepth = parent.deviceDepth;
    return;
  }
  StartField(o, parent, local);
}

void RootDeviceReader::StartService(Open& o, Open& parent, std::string_view local) {
  // Services count over the whole tree, in document order; past the cap they are not read.
  if (local != "service" || servicesLeft_ == 0) return;
  --servicesLeft_;
  parent.device->services.emplace_back();
  o.kind = Kind::kService;
  o.service = &parent.device->services.back();
}

void RootDeviceReader::OnEnd(int depth) {
  if (depth == 1) return parser_.Stop();  // what follows the root element is not read
  if (static_cast<std::size_t>(depth) < open_.size()) open_[depth] = Open{};
}

void RootDeviceReader::OnText(int depth, std::string_view text) {
  if (static_cast<std::size_t>(depth) >= open_.size()) return;
  Open& o = open_[depth];
  // Only text directly inside a field is kept; an element nested in a field gets its own kIgnored
  // entry.
  if (o.kind == Kind::kField && o.text) o.text->Append(text);
}

// An entity a DOCTYPE declares is never expanded: its reference stays as written.
void RootDeviceReader::OnEntityReference(int depth, std::string_view raw) { OnText(depth, raw); }

base::Result<std::string> RootDeviceReader::ResolvedURLBase() const {
  if (urlBase_.empty()) return {location_, {}};
  // A relative URLBase is taken relative to where the document came from. The cap is
  // checked before resolving and again after, since escaping may lengthen the text.
  const auto tooLong = [] {
    return base::Error::New("device description: URLBase longer than " +
                            std::to_string(kMaxURLBytes) + " bytes");
  };
  if (urlBase_.size() > kMaxURLBytes) return {{}, tooLong()};
  auto r = net::ResolveURL(location_, urlBase_);
  if (r.err) return {{}, base::Wrap("device description: URLBase", r.err)};
  // For example, a 16-byte prefix, 1,024 spaces and one letter make 1,041 bytes and pass the first
  // check, but with each space written as %20 the result is 3,089 bytes and is refused here.
  if (r.value.size() > kMaxURLBytes) return {{}, tooLong()};
  return r;
}

base::Result<RootDevice> RootDeviceReader::Finish() {
  parser_.Finish();
  using State = xml::StreamParser::State;
  if (parser_.state() == State::kFailed) {
    // An error raised through Fail, such as devices nested too deep, is returned as it is;
    // otherwise the failure is reported as malformed XML.
    if (parser_.readerError()) return {{}, parser_.readerError()};
    return {{}, base::Error::New("device description: malformed XML: " + parser_.syntaxError())};
  }
  if (!sawRoot_) {
    return {{},
            base::Error::New("device description: root element is not <root> in " +
                             std::string(kDeviceNamespace))};
  }
  // Checked before ResolvedURLBase, which uses the location as the base for URLBase or returns it
  // unchanged as the result.
  if (location_.size() > kMaxURLBytes) {
    return {{},
            base::Error::New("device description: LOCATION longer than " +
                             std::to_string(kMaxURLBytes) + " bytes")};
  }
  RootDevice out;
  auto urlBase = ResolvedURLBase();
  if (urlBase.err) return {{}, urlBase.err};
  out.urlBase = std::move(urlBase.value);
  if (!sawDevice_) return {{}, base::Error::New("device description: no <device> element")};
  // A control URL past the cap is unusable: it reads as absent.
  const auto dropLong = [](auto& self, DescDevice& d) -> void {
    for (DescService& s : d.services) {
      if (s.controlURL.size() > kMaxURLBytes) s.controlURL.clear();
    }
    for (DescDevice& e : d.devices) self(self, e);
  };
  dropLong(dropLong, out_.device);
  // The tree is moved out of the reader, so Finish can deliver it only once.
  out.device = std::move(out_.device);
  return {std::move(out), {}};
}

base::Result<RootDevice> ParseRootDevice(std::string_view text, const std::string& location) {
  RootDeviceReader reader(location);
  // The result of Feed is not needed: false can mean a normal stop at the end of the root as well
  // as a failure, and Finish tells them apart.
  reader.Feed(text);
  return reader.Finish();
}

std::string ResolveControlURL(const RootDevice& root, const DescService& s) {
  // An empty control URL would resolve to the base itself, which is no control endpoint.
  if (s.controlURL.empty()) return {};
  // With a base ending in /dir/rootDesc.xml, `ctl/PPP` becomes /dir/ctl/PPP and `/ctl/L3F` starts
  // at the host's root, while an absolute URL keeps its own host and port.
  auto r = net::ResolveURL(root.urlBase, s.controlURL);
  return r.err ? std::string() : r.value;
}

}  // namespace kestrelix::upnp
