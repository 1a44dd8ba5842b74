// UPnP control: SOAP 1.1 action requests over HTTP POST (UDA 1.1 section 3.2).
//
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"
#include "net/xml.h"
#include "upnp/fetch.h"
#include "upnp/link.h"

namespace kestrelix::upnp {

inline constexpr std::string_view kSoapEnvelopeNamespace =
    "http://schemas.xmlsoap.org/soap/envelope/";
// A gateway that accepts the connection and never answers must not hold the
// interface's task: every action call ends after this, connect included.
inline constexpr std::chrono::milliseconds kSoapTimeout{5000};
// Largest action answer accepted; GetExternalIPAddress answers are a few hundred bytes.
inline constexpr std::size_t kMaxSoapBody = 64 * 1024;

// Longest text kept of an answer: the output argument, and each text of a fault (shown cut
// at base::kMaxPeerTextBytes). An address is a few dozen bytes.
inline constexpr std::size_t kMaxSoapTextBytes = 1024;

// Reads an action answer as it arrives, keeping only the output argument `argument` and a
// fault's texts; no tree is built (net/xml.h), and reading stops once the Body ends.
class SoapReader final : private net::xml::Reader {
 public:
  explicit SoapReader(std::string argument);
  SoapReader(const SoapReader&) = delete;
  SoapReader& operator=(const SoapReader&) = delete;

  // The next bytes of the answer; false once the reader needs no more of them.
  bool Feed(std::string_view bytes);
  // The answer has ended: as ParseSoapResponse says.
  [[nodiscard]] base::Result<std::string> Finish();

 private:
  enum class Kind { kIgnored, kEnvelope, kBody, kResponse, kFault, kDetail, kUPnPError, kText };
  void OnStart(int depth, std::string_view name, const char** attrs) override;
  void OnEnd(int depth) override;
  void OnText(int depth, std::string_view text) override;
  void Take(int depth, std::string* target);

  std::string argument_;
  // What is open at each depth (1 to 6 matter; deeper elements are never taken from).
  static constexpr int kDepths = 7;
  Kind open_[kDepths] = {};
  std::string* target_[kDepths] = {};
  unsigned seen_[kDepths] = {};  // children already taken, per open element
  bool sawBody_ = false, sawResponse_ = false, sawFault_ = false, sawUPnPError_ = false;
  std::string value_, faultString_, errorCode_, errorDescription_;
  net::xml::StreamParser parser_;
};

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
// With a `reader`, the answer's body goes to it as it arrives and is not kept.
[[nodiscard]] net::HttpRequest ActionRequest(const std::string& controlURL,
                                             std::string_view serviceType, std::string_view action,
                                             std::shared_ptr<SoapReader> reader = {});
[[nodiscard]] net::HttpClient ActionClient(std::chrono::milliseconds timeout, const Link* via);

// The output argument `argument` from the outcome of an action request: transport
// failures, non-200 answers and faults are errors.
[[nodiscard]] base::Result<std::string> ActionAnswer(base::Result<net::HttpResponse> r,
                                                     std::string_view argument);
// The same for a request whose body went to `reader` (and any body the response still
// holds).
[[nodiscard]] base::Result<std::string> ActionAnswer(base::Result<net::HttpResponse> r,
                                                     SoapReader* reader);

// POSTs `action` of `serviceType` to `controlURL` on `loop` through `fetch` and returns the
// output argument, through `via` when given (`*via` outlives the task). Non-200 answers,
// faults, transport failures and the time limit are errors; the gateway's fault text in
// them is cut (base::CutUTF8).
[[nodiscard]] net::Task<base::Result<std::string>> CallAction(
    net::EventLoop& loop, Fetcher fetch, std::string controlURL, std::string serviceType,
    std::string action, std::string argument, std::chrono::milliseconds timeout, const Link* via);

}  // namespace kestrelix::upnp
