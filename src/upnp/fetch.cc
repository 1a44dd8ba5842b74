#include "upnp/fetch.h"

#include <utility>

#include "net/http_async.h"

namespace kestrelix::upnp {

// The probe takes no context: each request is bounded by its client's time limit, cut to
// what is left of the probe's own limit.
Fetcher MultiFetcher(const net::Runtime& rt) {
  return [rt = &rt](net::EventLoop& loop, net::HttpClient client, net::HttpRequest req) {
    return net::FetchOnLoop(*rt, loop, std::move(client), std::move(req), nullptr);
  };
}

}  // namespace kestrelix::upnp
