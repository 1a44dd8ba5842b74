// Bounded HTTP requests to devices on the LAN (libcurl).
//
// Everything a gateway hands us is outside input, so every request is fenced in: only
// http and https (also after a redirect), no proxy, a total time limit, and a cap on the
// body - a longer body fails the request instead of growing a buffer. A request may be
// tied to one interface and local address, and redirects never leave the first host.
//
// Thread-safety: Fetch may be called from any number of threads at once; each call uses
// its own curl handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrelix::upnp {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as "Name: value"
  std::string body;                                          // POST only
  std::chrono::milliseconds timeout{3000};                   // whole request, connect included
  std::size_t maxBody = 1 << 20;                             // bytes
  bool followRedirects = false;  // http/https targets on the same host only
  // When set, the connection is made from this address and through this device
  // (SO_BINDTODEVICE), so it cannot leave by another interface.
  std::string localAddress;
  std::string interfaceName;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs the request. A transport failure, a refused scheme, the time limit, a
// redirect to another host or an over-long body is an error; any HTTP status is a
// response. Peer-chosen URLs in error texts are cut (base::CutUTF8).
base::Result<HttpResponse> Fetch(const HttpRequest& req);

}  // namespace kestrelix::upnp
