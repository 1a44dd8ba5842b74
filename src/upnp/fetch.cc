#include "upnp/fetch.h"

#include <utility>

#include "net/http_async.h"

namespace kestrelix::upnp {
namespace {

// The probe takes no context: each request is bounded by its client's time limit, cut to
// what is left of the probe's own limit.
net::Task<base::Result<net::HttpResponse>> FetchOnMulti(net::EventLoop& loop,
                                                        net::HttpClient client,
                                                        net::HttpRequest req) {
  return net::FetchOnLoop(net::Runtime::Process(), loop, std::move(client), std::move(req),
                          nullptr);
}

}  // namespace

Fetcher MultiFetcher() { return &FetchOnMulti; }
Fetcher DefaultFetcher() { return MultiFetcher(); }

}  // namespace kestrelix::upnp
