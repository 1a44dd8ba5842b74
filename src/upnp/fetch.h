// The one seam through which the probe's HTTP requests go: description fetches and SOAP
// calls are coroutines on the probe's event loop, handed a client and a request.
//
// Thread-safety: a Fetcher is called on the loop it is given and resumes its caller there.
#pragma once

#include <functional>

#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"

namespace kestrelix::upnp {

// One HTTP request on `loop`, bounded by the client's own time limit.
using Fetcher = std::function<net::Task<base::Result<net::HttpResponse>>(
    net::EventLoop& loop, net::HttpClient client, net::HttpRequest req)>;

// Each request runs net::Do on a thread of its own, started from the loop's thread (so in
// its network namespace) and ending with the request; the caller resumes on the loop.
Fetcher ThreadFetcher();
// Each request on the loop's libcurl multi handle (net::FetchOnLoop), without a context:
// no thread per request.
Fetcher MultiFetcher();
// The fetcher of NewClient(): ThreadFetcher while the namespace suite loses multicast
// with MultiFetcher (see the branch's report); switching is this one line.
Fetcher DefaultFetcher();

}  // namespace kestrelix::upnp
