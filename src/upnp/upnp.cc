#include "upnp/upnp.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/ip.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/url.h"

namespace kestrelix::upnp {
namespace {

using Clock = std::chrono::steady_clock;

const base::IP kSsdpGroup = base::IP::V4(239, 255, 255, 250);
constexpr int kSsdpPort = 1900;

// White space around a LOCATION value: the C locale's isspace set.
constexpr std::string_view kSpace = " \t\n\r\v\f";

}  // namespace

Upnp NewUpnp() { return Upnp{}; }

base::Error Upnp::DetectWithIP(const std::string& ip) {
  reset(ip);
  if (!validIP(ip)) {
    Error = base::Error::New("invalid IP: " + ip);
    return Error;
  }
  auto devices = discover(ip);
  if (devices.err) {
    Error = devices.err;
    return Error;
  }
  if (devices.value.empty()) return {};
  return process(devices.value);
}

void Upnp::reset(const std::string& ip) {
  Enabled = false;
  Public.clear();
  Gateway.clear();
  Device.clear();
  Error = {};
  Local = ip;
  link_ = {};
  deadline_.reset();
}

Deadline Upnp::deadline() {
  if (!deadline_) deadline_ = Clock::now() + kProbeLimit;
  return *deadline_;
}

bool Upnp::validIP(const std::string& ip) const { return base::IP::Parse(ip).has_value(); }

base::Result<std::vector<DeviceCandidate>> Upnp::discover(const std::string& ip) {
  return ssdp(ip);
}

base::Result<std::vector<DeviceCandidate>> Upnp::ssdp(const std::string& ip) {
  auto conn = createConn(ip);
  if (conn.err) return {{}, conn.err};
  // conn.value closes the socket on every way out from here.
  if (base::Error err = sendRequest(conn.value)) return {{}, err};
  // The bind worked, so an interface owns the address; should it vanish meanwhile, no
  // LOCATION is admitted and the probe finds nothing.
  if (auto link = LinkOf(base::IP::Parse(ip).value_or(base::IP())); !link.err) {
    link_ = std::move(link.value);
  }
  const std::vector<std::string> urls = collect(conn.value);
  return {urlsToDevices(urls), {}};
}

base::Result<net::UdpSocket> Upnp::createConn(const std::string& ip) const {
  const auto parsed = base::IP::Parse(ip);
  auto s = net::UdpSocket::Bind(parsed.value_or(base::IP()), 0);
  if (s.err) return {{}, base::Error::New("bind to " + ip + " failed: " + s.err.text())};
  return s;
}

base::Error Upnp::sendRequest(const net::UdpSocket& conn) const {
  return conn.SendTo(kSearchRequest, kSsdpGroup, kSsdpPort);
}

std::vector<std::string> Upnp::collect(const net::UdpSocket& conn) const {
  std::vector<std::string> urls;  // at most kMaxLocations, each under kCollectBuffer bytes
  std::set<std::string> refused;  // texts already passed over, at most kMaxLocations
  long repeats = 0, offLink = 0, overCap = 0;
  char buf[kCollectBuffer];
  const Clock::time_point end = Clock::now() + Timeout;
  // Bounded by the collection time; each pass reads at most one datagram, and what it
  // keeps is bounded by kMaxLocations.
  while (Clock::now() < end) {
    // One read with a deadline of now + 500 ms; a time-out or any other read error
    // just moves on to the next read.
    pollfd p{conn.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kCollectReadWait.count()));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) continue;
    std::string loc = parseLocation(std::string_view(buf, static_cast<std::size_t>(n)));
    if (loc.empty()) continue;
    // A repeat of a kept or refused text adds nothing; the first distinct texts are
    // kept in arrival order.
    if (std::find(urls.begin(), urls.end(), loc) != urls.end() || refused.count(loc)) {
      ++repeats;
    } else if (!Fetchable(loc)) {
      ++offLink;
      if (refused.size() < kMaxLocations) refused.insert(std::move(loc));
    } else if (urls.size() >= kMaxLocations) {
      ++overCap;
    } else {
      urls.push_back(std::move(loc));
    }
  }
  if (repeats + offLink + overCap > 0) {
    base::log::Debug(
        "upnp: search answers passed over",
        {{"IP", Local}, {"repeated", repeats}, {"off_link", offLink}, {"over_cap", overCap}});
  }
  return urls;
}

std::string Upnp::parseLocation(std::string_view resp) {
  // Lines end at CRLF only; a bare LF stays inside the line.
  while (true) {
    const std::size_t crlf = resp.find("\r\n");
    const std::string_view line = resp.substr(0, crlf);
    if (base::HasPrefixFoldASCII(line, "LOCATION:")) {
      // The first match decides, even when its value is empty.
      return std::string(base::Trim(line.substr(line.find(':') + 1), kSpace));
    }
    if (crlf == std::string_view::npos) return {};
    resp.remove_prefix(crlf + 2);
  }
}

bool Upnp::Fetchable(const std::string& location) const {
  auto url = net::ParsePeerURL(location);
  return !url.err && net::IsFetchableURL(url.value) && link_.Admits(url.value);
}

std::vector<DeviceCandidate> Upnp::urlsToDevices(const std::vector<std::string>& urls) {
  const Deadline until = deadline();  // the time after the collection starts here
  std::vector<DeviceCandidate> devices;
  for (const std::string& text : urls) {
    auto url = net::ParsePeerURL(text);
    if (url.err) continue;  // not a URL: dropped
    DeviceCandidate d;
    d.location = text;
    d.url = url.value;
    if (!net::IsFetchableURL(d.url) || !link_.Admits(d.url)) {
      d.err = base::Error::New("LOCATION not on the probed link");
    } else if (auto root = client_->FetchRootDevice(d.url, link_, until); root.err) {
      d.err = root.err;
    } else {
      d.root = std::move(root.value);
    }
    const bool readable = !d.err;
    devices.push_back(std::move(d));
    // The first readable description wins, so later ones would never be used.
    if (readable) break;
  }
  return devices;
}

base::Error Upnp::process(const std::vector<DeviceCandidate>& devices) {
  for (const DeviceCandidate& d : devices) {
    if (d.err) continue;
    Enabled = true;
    Device = std::string(base::CutUTF8(d.root.device.friendlyName));
    Gateway = std::string(base::CutUTF8(net::HostAsWritten(d.location)));
    getPublic();
    break;
  }
  return {};
}

void Upnp::getPublic() {
  const Deadline until = deadline();
  for (std::string_view st : {kWANPPPConnection1, kWANIPConnection1}) {
    auto clients = client_->FindConnectionClients(std::string(st), until);
    if (clients.err) continue;
    // At most kMaxConnectionClients calls, each within the probe's deadline.
    for (const ConnectionClient& c : clients.value) {
      auto answer = client_->GetExternalIPAddress(c, until);
      if (answer.err) continue;
      // Only a dotted-decimal IPv4 address other than 0.0.0.0 is usable; anything else
      // makes this client's answer unusable and the next one is asked.
      const auto ip = base::IP::Parse(answer.value);
      if (!ip || !ip->Is4() || ip->IsUnspecified() || answer.value.find(':') != std::string::npos) {
        continue;
      }
      Public = ip->String();
      return;
    }
  }
}

}  // namespace kestrelix::upnp
