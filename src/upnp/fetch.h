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
#include "net/runtime.h"

namespace kestrelix::upnp {

// One HTTP request on `loop`, bounded by the client's own time limit.
using Fetcher = std::function<net::Task<base::Result<net::HttpResponse>>(
    net::EventLoop& loop, net::HttpClient client, net::HttpRequest req)>;

// Each request on the loop's libcurl multi handle (net::FetchOnLoop), without a context:
// no thread of its own, and its connection's descriptor is a slot of `rt`'s budget, which
// outlives the fetcher. It needs no thread at all: on a loop that the waiting thread
// drives, it runs there.
Fetcher MultiFetcher(const net::Runtime& rt);

}  // namespace kestrelix::upnp
