/*
 * Fetches and parses UPnP root descriptions, looks through them for connection services and asks
 * such a service for its external address, all within a caller's deadline. Each client operation
 * turns that deadline into a time limit with Within and ends with an error, without a request,
 * when the limit is zero or less. A description passes from the Fetcher through a streaming reader
 * to RootDeviceFrom, which decides whether the outcome counts. The host-wide search sends its
 * answers one after another down the same path and gathers the matching services.
 */
#include "upnp/client.h"

#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "upnp/host_search.h"
#include "upnp/soap.h"

namespace kestrelix::upnp {

std::chrono::milliseconds Within(std::chrono::milliseconds own, Deadline deadline) {
  // The cast drops fractions of a millisecond, so 0.4 ms left becomes 0 and callers treat it as
  // nothing left. A deadline already passed gives a negative number, which min keeps: own 3000 and
  // left -20 yield -20.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::min(own, left);
}

net::HttpRequest DescriptionRequest(const std::string& url,
                                    std::shared_ptr<RootDeviceReader> reader) {
  net::HttpRequest req;
  req.url = url;
  // The lambda holds its own reference to the reader, so the reader lives at least as long as any
  // copy of the request. Without a reader no sink is set, and RootDeviceFrom parses the response's
  // body instead.
  if (reader) req.sink = [reader](std::string_view bytes) { return reader->Feed(bytes); };
  return req;
}

net::HttpClient DescriptionClient(const Link* via, std::chrono::milliseconds timeout) {
  net::HttpClient c =
      HttpClientThrough(via, timeout, kMaxDescriptionBody, /*followRedirects=*/true);
  c.bodyOnlyFor200 = true;  // only a 200 answer's body is a description
  return c;
}

base::Result<RootDevice> RootDeviceFrom(const std::string& url, base::Result<net::HttpResponse> r,
                                        RootDeviceReader* reader) {
  // The request's own error is looked at first, since a status means something only once a
  // response came back.
  if (r.err) return {{}, r.err};
  if (r.value.status != 200) {
    return {{},
            base::Error::New("GET " + std::string(base::CutUTF8(url)) + ": HTTP status " +
                             std::to_string(r.value.status))};
  }
  if (reader == nullptr) return ParseRootDevice(r.value.body, url);
  if (!r.value.body.empty()) reader->Feed(r.value.body);  // a fetcher that kept it whole
  return reader->Finish();
}

namespace {

base::Error TimeLimitReached(std::string_view what) {
  return base::Error::New(std::string(what) + ": UPnP time limit reached");
}

}  // namespace

net::Task<base::Result<RootDevice>> FetchRootDevice(net::EventLoop& loop, Fetcher fetch,
                                                    std::string url, const Link* via,
                                                    std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) co_return base::Result<RootDevice>{{}, TimeLimitReached("GET")};
  // Shared between this frame and the request's sink: the fetch fills the reader, and it is still
  // needed here for Finish after the request has been given away.
  auto reader = std::make_shared<RootDeviceReader>(url);
  auto r = co_await fetch(loop, DescriptionClient(via, timeout), DescriptionRequest(url, reader));
  co_return RootDeviceFrom(url, std::move(r), reader.get());
}

namespace {

// What a search for connection clients passed over, said once at its end.
struct PassedOver {
  // The first two count descriptions, offLink counts single services, so one description can raise
  // offLink by more than one.
  long unreadable = 0, without = 0, offLink = 0;
  base::Error firstErr;  // the first unreadable description's

  void Log(std::string_view st) const {
    if (unreadable + without + offLink == 0) return;
    base::log::Info("upnp: devices passed over after the search", {{"st", st},
                                                                   {"unreadable", unreadable},
                                                                   {"without_service", without},
                                                                   {"off_link_control", offLink},
                                                                   {"error", firstErr}});
  }
};

// Appends the services of exactly `serviceType` in `root`, the description answer `a`
// pointed to, while `out` holds fewer than kMaxConnectionClients; a control URL off a.via
// counts in `offLink`. False when `root` has no such service. The walk visits at most
// kMaxServices services; only the control URLs of the services searched for are resolved.
bool AddServices(const RootDevice& root, const SearchAnswer& a, const std::string& serviceType,
                 std::vector<ConnectionClient>* out, long* offLink) {
  const std::size_t before = out->size();
  VisitServices(root.device, [&](const DescService& s) {
    // The visitor has no way to end the walk, so once the list is full it ignores the services
    // that still come.
    if (s.serviceType != serviceType || out->size() >= kMaxConnectionClients) return;
    std::string control = ResolveControlURL(root, s);
    if (!a.via.Admits(control)) {
      ++*offLink;
      return;
    }
    out->push_back({s.serviceType, std::move(control), a.location, a.via});
  });
  return out->size() != before;
}

class RealClient final : public Client {
 public:
  RealClient(const net::Runtime& rt, Fetcher fetch) : rt_(&rt), fetch_(std::move(fetch)) {}

  net::Task<base::Result<RootDevice>> FetchRootDevice(net::EventLoop& loop, std::string url,
                                                      Link via, Deadline deadline) override {
    co_return co_await Fetch(loop, std::move(url), std::move(via),
                             Within(kDescriptionTimeout, deadline));
  }

  net::Task<base::Result<std::vector<ConnectionClient>>> FindConnectionClients(
      net::EventLoop& loop, std::shared_ptr<const HostInterfaces> host, std::string serviceType,
      Deadline deadline) override {
    using Out = base::Result<std::vector<ConnectionClient>>;
    const auto window = Within(kSearchWindow, deadline);
    if (window.count() <= 0) co_return Out{{}, TimeLimitReached("ssdp search")};
    auto answers = co_await SearchHostWide(*rt_, loop, std::move(host), serviceType, window);
    if (answers.err) co_return Out{{}, answers.err};
    std::vector<ConnectionClient> out;
    PassedOver passed;
    // At most kMaxSearchAnswers fetches; the services kept stop at kMaxConnectionClients.
    for (const SearchAnswer& a : answers.value) {
      // Checked before the fetch, so a full list costs no further requests. The answers left over
      // are not counted as passed over.
      if (out.size() >= kMaxConnectionClients) break;
      // The limit is worked out anew for each answer: with 2000 ms left it is min(3000, 2000) =
      // 2000. Once the deadline has passed, Fetch returns its time-limit error without sending
      // anything, so the remaining answers count as unreadable and the services found so far are
      // still returned.
      auto root = co_await Fetch(loop, a.location, a.via, Within(kDescriptionTimeout, deadline));
      if (root.err) {
        if (!passed.firstErr) passed.firstErr = root.err;
        ++passed.unreadable;
        continue;
      }
      if (!AddServices(root.value, a, serviceType, &out, &passed.offLink)) ++passed.without;
    }
    passed.Log(serviceType);
    // Unreadable descriptions do not fail the search: if no answer yields a service, the result is
    // an empty list without an error.
    co_return Out{std::move(out), {}};
  }

  net::Task<base::Result<std::string>> GetExternalIPAddress(net::EventLoop& loop,
                                                            ConnectionClient c,
                                                            Deadline deadline) override {
    using Out = base::Result<std::string>;
    const auto limit = Within(kSoapTimeout, deadline);
    if (limit.count() <= 0) co_return Out{{}, TimeLimitReached("SOAP")};
    // The parameter c lives in this coroutine's frame, which keeps &c.via valid until CallAction
    // has finished.
    co_return co_await CallAction(loop, fetch_, c.controlURL, c.serviceType, "GetExternalIPAddress",
                                  "NewExternalIPAddress", limit, &c.via);
  }

 private:
  // The description at `url` through `via` within `timeout`.
  net::Task<base::Result<RootDevice>> Fetch(net::EventLoop& loop, std::string url, Link via,
                                            std::chrono::milliseconds timeout) {
    // This frame owns via, and awaiting here instead of returning the inner task keeps &via valid
    // for the whole fetch. The upnp:: is needed because the member FetchRootDevice hides the free
    // function of that name.
    co_return co_await upnp::FetchRootDevice(loop, fetch_, std::move(url), &via, timeout);
  }

  const net::Runtime* rt_;
  const Fetcher fetch_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const net::Runtime& rt) {
  return NewClient(rt, MultiFetcher(rt));
}

std::shared_ptr<Client> NewClient(const net::Runtime& rt, Fetcher fetch) {
  return std::make_shared<RealClient>(rt, std::move(fetch));
}

}  // namespace kestrelix::upnp
