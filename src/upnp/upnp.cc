#include "upnp/upnp.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/ip.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/fd_budget.h"
#include "net/url.h"
#include "upnp/loop_io.h"

namespace kestrelix::upnp {
namespace {

using Clock = std::chrono::steady_clock;

const base::IP kSsdpGroup = base::IP::V4(239, 255, 255, 250);
constexpr int kSsdpPort = 1900;

// White space around a LOCATION value: the C locale's isspace set.
constexpr std::string_view kSpace = " \t\n\r\v\f";

}  // namespace

Upnp NewUpnp() { return Upnp{}; }

net::Task<base::Error> Upnp::DetectWithIPOnLoop(net::EventLoop& loop, std::string ip) {
  reset(ip);
  if (!validIP(ip)) {
    Error = base::Error::New("invalid IP: " + ip);
    co_return Error;
  }
  auto devices = co_await discover(loop, ip);
  if (devices.err) {
    Error = devices.err;
    co_return Error;
  }
  if (devices.value.empty()) co_return base::Error();
  co_return co_await process(loop, std::move(devices.value));
}

base::Error Upnp::DetectWithIP(const std::string& ip) {
  net::EventLoop loop;
  return net::BlockOn<base::Error>(loop,
                                   [this, &loop, ip] { return DetectWithIPOnLoop(loop, ip); });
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

net::Task<base::Result<std::vector<DeviceCandidate>>> Upnp::discover(net::EventLoop& loop,
                                                                     std::string ip) {
  co_return co_await ssdp(loop, std::move(ip));
}

net::Task<base::Result<std::vector<DeviceCandidate>>> Upnp::ssdp(net::EventLoop& loop,
                                                                 std::string ip) {
  using Out = base::Result<std::vector<DeviceCandidate>>;
  // The socket's descriptor slot, waited for inside the collection time: a probe that
  // found none by then could not have collected anything.
  const Clock::time_point collectionEnd = Clock::now() + Timeout;
  AcquireSlot acquire{
      loop, net::ProcessFdBudget(), collectionEnd, {net::FdKind::kSsdp, net::FdGroup(ip)}};
  net::FdSlot slot = co_await acquire;
  if (!slot) {
    co_return Out{{}, base::Error::New("bind to " + ip + " failed: no descriptor free")};
  }
  auto conn = createConn(ip);
  if (conn.err) co_return Out{{}, conn.err};
  // conn.value closes the socket on every way out from here, before the slot is given back.
  if (base::Error err = sendRequest(conn.value)) co_return Out{{}, err};
  // The bind worked, so an interface owns the address; should it vanish meanwhile, no
  // LOCATION is admitted and the probe finds nothing.
  if (auto link = LinkOf(base::IP::Parse(ip).value_or(base::IP())); !link.err) {
    link_ = std::move(link.value);
  }
  std::vector<std::string> urls = co_await collect(loop, &conn.value, collectionEnd);
  std::vector<DeviceCandidate> devices = co_await urlsToDevices(loop, std::move(urls));
  co_return Out{std::move(devices), {}};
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

net::Task<std::vector<std::string>> Upnp::collect(net::EventLoop& loop, const net::UdpSocket* conn,
                                                  Clock::time_point end) {
  std::vector<std::string> urls;  // at most kMaxLocations, each under kCollectBuffer bytes
  std::set<std::string> refused;  // texts already passed over, at most kMaxLocations
  long repeats = 0, offLink = 0, overCap = 0;
  // Bounded by the collection time; what it keeps is bounded by kMaxLocations. Every
  // datagram is cut to kCollectBuffer bytes; a read error or a failed watch never ends
  // the collection early.
  ReadUntil reads{
      loop,
      {conn->fd()},
      end,
      kCollectBuffer,
      /*dropOnError=*/false,
      [&](std::size_t, std::string_view datagram) {
        std::string loc = parseLocation(datagram);
        if (loc.empty()) return true;
        // A repeat of a kept or refused text adds nothing; the first distinct
        // texts are kept in arrival order.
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
        return true;
      }};
  co_await reads;
  if (repeats + offLink + overCap > 0) {
    base::log::Debug(
        "upnp: search answers passed over",
        {{"IP", Local}, {"repeated", repeats}, {"off_link", offLink}, {"over_cap", overCap}});
  }
  co_return urls;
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

net::Task<std::vector<DeviceCandidate>> Upnp::urlsToDevices(net::EventLoop& loop,
                                                            std::vector<std::string> urls) {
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
    } else if (auto root = co_await client_->FetchRootDevice(loop, d.url, link_, until); root.err) {
      d.err = root.err;
    } else {
      d.root = std::move(root.value);
    }
    const bool readable = !d.err;
    devices.push_back(std::move(d));
    // The first readable description wins, so later ones would never be used.
    if (readable) break;
  }
  co_return devices;
}

net::Task<base::Error> Upnp::process(net::EventLoop& loop, std::vector<DeviceCandidate> devices) {
  for (const DeviceCandidate& d : devices) {
    if (d.err) continue;
    Enabled = true;
    Device = std::string(base::CutUTF8(d.root.device.friendlyName));
    Gateway = std::string(base::CutUTF8(net::HostAsWritten(d.location)));
    co_await getPublic(loop);
    break;
  }
  co_return base::Error();
}

net::Task<void> Upnp::getPublic(net::EventLoop& loop) {
  const Deadline until = deadline();
  for (std::string_view st : {kWANPPPConnection1, kWANIPConnection1}) {
    auto clients = co_await client_->FindConnectionClients(loop, std::string(st), until);
    if (clients.err) continue;
    // At most kMaxConnectionClients calls, each within the probe's deadline.
    for (const ConnectionClient& c : clients.value) {
      auto answer = co_await client_->GetExternalIPAddress(loop, c, until);
      if (answer.err) continue;
      // Only a dotted-decimal IPv4 address other than 0.0.0.0 is usable; anything else
      // makes this client's answer unusable and the next one is asked.
      const auto ip = base::IP::Parse(answer.value);
      if (!ip || !ip->Is4() || ip->IsUnspecified() || answer.value.find(':') != std::string::npos) {
        continue;
      }
      Public = ip->String();
      co_return;
    }
  }
}

}  // namespace kestrelix::upnp
