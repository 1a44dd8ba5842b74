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

// The process's fetcher: net::FetchOnLoop on the given loop, without a context.
Fetcher LoopFetcher();

}  // namespace kestrelix::upnp
