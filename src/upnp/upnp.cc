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
#include "upnp/soap.h"
#include "upnp/ssdp.h"

namespace kestrelix::upnp {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

namespace {

// The bound socket of the search (a failure reads "bind to <ip> failed: <cause>").
base::Result<net::UdpSocket> createConn(const std::string& ip) {
  auto s = net::UdpSocket::Bind(base::IP::Parse(ip).value_or(base::IP()), 0);
  if (s.err) return {{}, base::Error::New("bind to " + ip + " failed: " + s.err.text())};
  return s;
}

base::Error sendRequest(const net::UdpSocket& conn) {
  static const std::string request = BuildSearchRequest(kBoundSearchTarget, kBoundSearchMX);
  return SendSearch(conn, request);
}

}  // namespace

net::Task<base::Error> RunBoundSearch(const net::Runtime& rt, net::EventLoop& loop, std::string ip,
                                      Clock::time_point end,
                                      std::function<void(std::string_view)> take) {
  // The socket's descriptor slot, waited for inside the collection time: a probe that
  // found none by then could not have collected anything.
  AcquireSlot acquire{loop, rt.fds(), end, {net::FdKind::kSsdp, net::FdGroup(ip)}};
  net::FdSlot slot = co_await acquire;
  if (!slot) co_return base::Error::New("bind to " + ip + " failed: no descriptor free");
  auto conn = createConn(ip);
  if (conn.err) co_return conn.err;
  // conn.value closes the socket on every way out from here, before the slot is given back.
  if (base::Error err = sendRequest(conn.value)) co_return err;
  // Bounded by `end`; every datagram is cut to kCollectBuffer bytes; a read error or a
  // failed watch never ends the collection early.
  ReadUntil reads{loop,
                  {conn.value.fd()},
                  end,
                  kCollectBuffer,
                  /*dropOnError=*/false,
                  [&take](std::size_t, std::string_view datagram) {
                    take(datagram);
                    return true;
                  }};
  co_await reads;
  co_return base::Error();
}

Upnp::Upnp(const net::Runtime& rt, std::shared_ptr<const HostInterfaces> host, ProbeOptions options)
    : host_(std::move(host)),
      timeout_(options.timeout),
      client_(options.client ? std::move(options.client) : NewClient(rt)),
      search_(options.search
                  ? std::move(options.search)
                  : [rt = &rt](net::EventLoop& loop, std::string ip, Clock::time_point end,
                               std::function<void(std::string_view)> take) {
                      return RunBoundSearch(*rt, loop, std::move(ip), end, std::move(take));
                    }) {}

net::Task<ProbeResult> Upnp::DetectWithIP(net::EventLoop& loop, std::string ip) {
  reset(ip);
  if (!validIP(ip)) {
    result_.Error = base::Error::New("invalid IP: " + ip);
    co_return result_;
  }
  auto devices = co_await discover(loop, ip);
  if (devices.err) {
    result_.Error = devices.err;
    co_return result_;
  }
  if (!devices.value.empty()) co_await process(loop, std::move(devices.value));
  co_return result_;
}

void Upnp::reset(const std::string& ip) {
  result_ = {};
  result_.Local = ip;
  link_ = {};
  deadline_.reset();
  passed_ = {};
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
  // An address no interface of the host owns admits no LOCATION; its bind fails anyway.
  if (auto link = LinkOf(base::IP::Parse(ip).value_or(base::IP()), *host_); !link.err) {
    link_ = std::move(link.value);
  }
  std::vector<std::string> urls;  // at most kMaxLocations, each under kCollectBuffer bytes
  const base::Error err = co_await search_(loop, ip, Clock::now() + timeout_,
                                           [&](std::string_view d) { collect(d, &urls); });
  if (err) co_return Out{{}, err};
  if (passed_.repeats + passed_.offLink + passed_.overCap > 0) {
    base::log::Debug("upnp: search answers passed over", {{"IP", result_.Local},
                                                          {"repeated", passed_.repeats},
                                                          {"off_link", passed_.offLink},
                                                          {"over_cap", passed_.overCap}});
  }
  std::vector<DeviceCandidate> devices = co_await urlsToDevices(loop, std::move(urls));
  co_return Out{std::move(devices), {}};
}

void Upnp::collect(std::string_view datagram, std::vector<std::string>* urls) {
  std::string loc = parseLocation(datagram);
  if (loc.empty()) return;
  // A repeat of a kept or refused text adds nothing; the first distinct texts are kept in
  // arrival order.
  if (std::find(urls->begin(), urls->end(), loc) != urls->end()) {
    ++passed_.repeats;
    passed_.repeated.insert(std::move(loc));
  } else if (passed_.refused.count(loc)) {
    ++passed_.repeats;
  } else if (!Fetchable(loc)) {
    ++passed_.offLink;
    if (passed_.refused.size() < kMaxLocations) passed_.refused.insert(std::move(loc));
  } else if (urls->size() >= kMaxLocations) {
    ++passed_.overCap;
  } else {
    urls->push_back(std::move(loc));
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
    } else {
      auto root = co_await client_->FetchRootDevice(loop, d.url, link_, until);
      // A LOCATION that more than one answer gave is fetched once more after a failure,
      // as each answer would be on its own: a gateway busy for its first request still
      // counts. At most two fetches per kept text, all inside the probe's deadline.
      if (root.err && passed_.repeated.count(text) != 0) {
        root = co_await client_->FetchRootDevice(loop, d.url, link_, until);
      }
      if (root.err) {
        d.err = root.err;
      } else {
        d.root = std::move(root.value);
      }
    }
    const bool readable = !d.err;
    devices.push_back(std::move(d));
    // The first readable description wins, so later ones would never be used.
    if (readable) break;
  }
  co_return devices;
}

net::Task<void> Upnp::process(net::EventLoop& loop, std::vector<DeviceCandidate> devices) {
  for (const DeviceCandidate& d : devices) {
    if (d.err) continue;
    result_.Enabled = true;
    result_.Device = std::string(base::CutUTF8(d.root.device.friendlyName));
    result_.Gateway = std::string(base::CutUTF8(net::HostAsWritten(d.location)));
    co_await getPublic(loop);
    co_return;
  }
}

net::Task<void> Upnp::getPublic(net::EventLoop& loop) {
  const Deadline until = deadline();
  for (std::string_view st : {kWANPPPConnection1, kWANIPConnection1}) {
    auto clients = co_await client_->FindConnectionClients(loop, host_, std::string(st), until);
    if (clients.err) continue;
    // At most kMaxConnectionClients calls, each within the probe's deadline.
    for (const ConnectionClient& c : clients.value) {
      auto answer = co_await client_->GetExternalIPAddress(loop, c, until);
      if (answer.err) continue;
      // Only a dotted-decimal IPv4 address other than 0.0.0.0 is usable; anything else
      // makes this client's answer unusable and the next one is asked. White space around
      // the text is the XML's layout, not the address's (XML 1.0 section 2.3, S); a text
      // the reader cut at its cap is not the whole answer.
      if (answer.value.size() >= kMaxSoapTextBytes) continue;
      const std::string_view text = base::Trim(answer.value, base::kBlanksAndLineEnds);
      const auto ip = base::IP::Parse(text);
      if (!ip || !ip->Is4() || ip->IsUnspecified() || text.find(':') != std::string_view::npos) {
        continue;
      }
      result_.Public = ip->String();
      co_return;
    }
  }
}

}  // namespace kestrelix::upnp
