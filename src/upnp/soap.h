// UPnP control: SOAP 1.1 action requests over HTTP POST (UDA 1.1 section 3.2).
//
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "upnp/link.h"

namespace kestrelix::upnp {

inline constexpr std::string_view kSoapEnvelopeNamespace =
    "http://schemas.xmlsoap.org/soap/envelope/";
// A gateway that accepts the connection and never answers must not hold the
// interface's task: every action call ends after this, connect included.
inline constexpr std::chrono::milliseconds kSoapTimeout{5000};
// Largest action answer accepted; GetExternalIPAddress answers are a few hundred bytes.
inline constexpr std::size_t kMaxSoapBody = 64 * 1024;

// The request body for an action without input arguments: the UDA envelope whose body
// is the empty action element in the service type's namespace.
std::string BuildSoapRequest(std::string_view serviceType, std::string_view action);

// Reads the output argument `argument` from an action answer. A SOAP fault, a document
// that is not a SOAP envelope or malformed XML is an error; an answer without the
// argument gives the empty text.
[[nodiscard]] base::Result<std::string> ParseSoapResponse(std::string_view body,
                                                          std::string_view argument);

// The POST of `action` of `serviceType` to `controlURL`, and the client it goes with:
// `timeout` for the whole call, through `via` when given, redirects not followed (a
// control URL is not followed elsewhere).
[[nodiscard]] net::HttpRequest ActionRequest(const std::string& controlURL,
                                             std::string_view serviceType, std::string_view action);
[[nodiscard]] net::HttpClient ActionClient(std::chrono::milliseconds timeout, const Link* via);

// The output argument `argument` from the outcome of an action request: transport
// failures, non-200 answers and faults are errors.
[[nodiscard]] base::Result<std::string> ActionAnswer(base::Result<net::HttpResponse> r,
                                                     std::string_view argument);

// POSTs `action` of `serviceType` to `controlURL` and returns the output argument,
// through `via` when given. Non-200 answers, faults, transport failures and the time
// limit are errors; the gateway's fault text in them is cut (base::CutUTF8).
[[nodiscard]] base::Result<std::string> CallAction(const std::string& controlURL,
                                                   std::string_view serviceType,
                                                   std::string_view action,
                                                   std::string_view argument,
                                                   std::chrono::milliseconds timeout = kSoapTimeout,
                                                   const Link* via = nullptr);

}  // namespace kestrelix::upnp
