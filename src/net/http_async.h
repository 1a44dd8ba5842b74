// HTTP(S) requests on the event loops: the HttpTransfer of http.h driven by a coroutine.
//
// Each loop has one libcurl multi handle, driven through the multi-socket interface: the
// sockets libcurl wants watched are watched by the loop (EventLoop::Watch), libcurl's
// timer is a loop timer, so a request holds no thread while it waits. Host names are
// looked up with net::Resolve on the process's blocking pool; literal addresses skip it.
//
// A request obeys everything an HttpClient promises (http.h). In addition:
//   - every connection's socket is a slot of the process descriptor budget
//     (Runtime::fds). Before each exchange the request waits for one free slot, inside
//     its time limit and its context; an exchange that wants a second socket at once (a
//     host with addresses of both families) takes it only when one is free, and otherwise
//     tries its addresses one at a time. Giving up on the wait reads as the time limit
//     (or the context's error).
//   - a request whose body is kept whole (no HttpRequest::sink) first reserves the
//     client's body cap in the process body budget (Runtime::bodies), inside its time
//     limit and its context, and holds it until it ends; giving up reads as the time
//     limit (or the context's error).
//   - connections are never reused or shared between requests (one per exchange, closed
//     when it ends): a request that leaves from one address or device never rides on a
//     connection another request opened from elsewhere. TLS sessions are still resumed
//     as the client says (TlsSessionCache).
//   - a done context aborts the request at once, wherever it is: waiting for a lookup, a
//     descriptor slot or the peer.
//
// Thread-safety: FetchOnLoop may be started from any thread; the request runs on `loop`
// and the awaiting coroutine resumes there.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"
#include "net/runtime.h"

namespace kestrelix::net {

// Sends `req` with `client` on `loop`, taking descriptors, body room and name lookups from
// `rt` (which outlives the task). `ctx` may be null (no context).
Task<base::Result<HttpResponse>> FetchOnLoop(const Runtime& rt, EventLoop& loop, HttpClient client,
                                             HttpRequest req, base::ContextPtr ctx);

// Exchanges and watched sockets of the calling loop's multi handle, for tests: call on a
// loop's thread.
struct HttpLoopStats {
  std::size_t exchanges = 0;  // easy handles on the multi handle now
  std::size_t sockets = 0;    // descriptors held by its connections now
};
HttpLoopStats HttpStatsOfThisLoop();

}  // namespace kestrelix::net
