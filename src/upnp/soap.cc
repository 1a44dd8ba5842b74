/*
 * Calls a UPnP action without input arguments and reads one output argument from the answer as it
 * streams in. CallAction creates a shared SoapReader, ActionRequest hooks it up as the request's
 * body sink, and ActionAnswer ends the parse and joins its result with the HTTP status. Inside the
 * reader the XML parser calls back OnStart, OnText and OnEnd, which keep one slot per element
 * depth in open_, target_ and seen_: a child is judged by the kind its parent's slot holds. Finish
 * must come after the last Feed.
 */
#include "upnp/soap.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "net/http.h"

namespace kestrelix::upnp {
namespace {

namespace xml = net::xml;

// Works character by character, so the ampersand of an escape just written is not escaped again.
// Apostrophes pass unchanged, which is enough because BuildSoapRequest puts its attribute value in
// double quotes.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string BuildSoapRequest(std::string_view serviceType, std::string_view action) {
  const std::string a = XmlEscape(action);
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:";
  body +=
      a + " xmlns:u=\"" + XmlEscape(serviceType) + "\"></u:" + a + "></s:Body></s:Envelope>\r\n";
  return body;
}

SoapReader::SoapReader(std::string argument) : argument_(std::move(argument)), parser_(this) {}

bool SoapReader::Feed(std::string_view bytes) { return parser_.Feed(bytes); }

void SoapReader::Take(int depth, std::string* target) {
  open_[depth] = Kind::kText;
  target_[depth] = target;
}

// The first child of a name counts, as a reader that looks the child up by name finds it;
// seen_ holds one bit per name taken under the element open at each depth.
void SoapReader::OnStart(int depth, std::string_view name, const char** attrs) {
  // The deepest text taken is errorCode or errorDescription at depth 6 (Envelope 1, Body 2, Fault
  // 3, detail 4, UPnPError 5), so seven slots do, with slot 0 unused.
  if (depth >= kDepths) return;
  // An earlier sibling may have used this depth's slot, so it is cleared before the parent's kind
  // decides what the new element is.
  open_[depth] = Kind::kIgnored;
  target_[depth] = nullptr;
  seen_[depth] = 0;
  const std::string_view local = net::xml::LocalName(name);
  if (depth == 1) {
    if (local != "Envelope" || net::xml::NamespaceIn(name, attrs) != kSoapEnvelopeNamespace) {
      return parser_.Fail(base::Error::New("SOAP answer: root element is not a SOAP Envelope"));
    }
    open_[1] = Kind::kEnvelope;
    return;
  }
  unsigned& seen = seen_[depth - 1];
  // Tests and sets a bit in the parent's mask. With seen at 0, first(1) is true and leaves 1; a
  // second first(1) is false, while first(2) is still true and leaves 3. Call it after the name
  // test, or a child of another name uses up the bit.
  const auto first = [&](unsigned bit) { return (std::exchange(seen, seen | bit) & bit) == 0; };
  switch (open_[depth - 1]) {
    case Kind::kEnvelope:
      if (local == "Body" && first(1)) {
        sawBody_ = true;
        open_[depth] = Kind::kBody;
      }
      return;
    case Kind::kBody: {
      // The first element is the action's response; a Fault anywhere in the Body wins.
      const bool response = first(1);
      // Bit 1 is already set by whatever child came first, so when a Fault leads the Body, no
      // later element is taken for the response.
      if (local == "Fault" && first(2)) {
        sawFault_ = true;
        open_[depth] = Kind::kFault;
      } else if (response) {
        sawResponse_ = true;
        open_[depth] = Kind::kResponse;
      }
      return;
    }
    case Kind::kResponse:
      if (local == argument_ && first(1)) Take(depth, &value_);
      return;
    case Kind::kFault:
      if (local == "faultstring" && first(1)) Take(depth, &faultString_);
      if (local == "detail" && first(2)) open_[depth] = Kind::kDetail;
      return;
    case Kind::kDetail:
      if (local == "UPnPError" && first(1)) {
        sawUPnPError_ = true;
        open_[depth] = Kind::kUPnPError;
      }
      return;
    case Kind::kUPnPError:
      if (local == "errorCode" && first(1)) Take(depth, &errorCode_);
      if (local == "errorDescription" && first(2)) Take(depth, &errorDescription_);
      return;
    default:
      return;
  }
}

void SoapReader::OnEnd(int depth) {
  if (depth >= kDepths) return;
  if (open_[depth] == Kind::kBody || depth == 1) return parser_.Stop();  // all there is to read
  open_[depth] = Kind::kIgnored;
}

void SoapReader::OnText(int depth, std::string_view text) {
  if (depth >= kDepths || open_[depth] != Kind::kText) return;
  std::string* t = target_[depth];
  // Text may come in pieces, so each is appended up to the limit: with 1000 bytes held, a piece of
  // 100 adds 24. The min keeps the unsigned subtraction from wrapping.
  t->append(text.substr(0, kMaxSoapTextBytes - std::min(kMaxSoapTextBytes, t->size())));
}

base::Result<std::string> SoapReader::Finish() {
  parser_.Finish();
  // A failed parse is reported before the flags are looked at, so a value or fault gathered ahead
  // of the bad XML is dropped.
  if (parser_.state() == net::xml::StreamParser::State::kFailed) {
    if (parser_.readerError()) return {{}, parser_.readerError()};
    return {{}, base::Error::New("SOAP answer: malformed XML: " + parser_.syntaxError())};
  }
  if (!sawBody_) return {{}, base::Error::New("SOAP answer: no Body element")};
  if (sawFault_) {
    // "SOAP fault: Action Failed (UPnPError 714: NoSuchEntryInArray)".
    std::string text = "SOAP fault";
    if (!faultString_.empty()) text += ": " + std::string(base::CutUTF8(faultString_));
    if (sawUPnPError_) {
      text += " (UPnPError " + std::string(base::CutUTF8(errorCode_));
      if (!errorDescription_.empty()) text += ": " + std::string(base::CutUTF8(errorDescription_));
      text += ")";
    }
    return {{}, base::Error::New(text)};
  }
  return {value_, {}};
}

base::Result<std::string> ParseSoapResponse(std::string_view text, std::string_view argument) {
  SoapReader reader{std::string(argument)};
  reader.Feed(text);
  return reader.Finish();
}

net::HttpRequest ActionRequest(const std::string& controlURL, std::string_view serviceType,
                               std::string_view action, std::shared_ptr<SoapReader> reader) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = controlURL;
  req.headers = {
      {"SOAPACTION", "\"" + std::string(serviceType) + "#" + std::string(action) + "\""},
      {"CONTENT-TYPE", "text/xml; charset=\"utf-8\""},
  };
  req.body = BuildSoapRequest(serviceType, action);
  // The lambda's copy of the shared pointer keeps the reader alive for as long as the request's
  // sink exists.
  if (reader) req.sink = [reader](std::string_view bytes) { return reader->Feed(bytes); };
  return req;
}

net::HttpClient ActionClient(std::chrono::milliseconds timeout, const Link* via) {
  // A redirect answer is the response: a control URL is not followed elsewhere.
  return HttpClientThrough(via, timeout, kMaxSoapBody, /*followRedirects=*/false);
}

base::Result<std::string> ActionAnswer(base::Result<net::HttpResponse> r,
                                       std::string_view argument) {
  SoapReader reader{std::string(argument)};
  return ActionAnswer(std::move(r), &reader);
}

base::Result<std::string> ActionAnswer(base::Result<net::HttpResponse> r, SoapReader* reader) {
  if (r.err) return {{}, r.err};
  if (!r.value.body.empty()) reader->Feed(r.value.body);  // a fetcher that kept it whole
  // Finished before the status is checked, so that a fault's text can be added to the status
  // error. A status other than 200 is an error even if the body parsed well.
  auto parsed = reader->Finish();
  if (r.value.status != 200) {
    // A failing action answers 500 with a fault that says why (UDA 1.1 section 3.2.2).
    std::string text = "SOAP request got HTTP status " + std::to_string(r.value.status);
    if (parsed.err) text += ": " + parsed.err.text();
    return {{}, base::Error::New(text)};
  }
  return parsed;
}

net::Task<base::Result<std::string>> CallAction(net::EventLoop& loop, Fetcher fetch,
                                                std::string controlURL, std::string serviceType,
                                                std::string action, std::string argument,
                                                std::chrono::milliseconds timeout,
                                                const Link* via) {
  // Shared between this coroutine and the request's sink; the reference held here lets the reader
  // be used after the request is gone.
  auto reader = std::make_shared<SoapReader>(std::move(argument));
  auto r = co_await fetch(loop, ActionClient(timeout, via),
                          ActionRequest(controlURL, serviceType, action, reader));
  co_return ActionAnswer(std::move(r), reader.get());
}

}  // namespace kestrelix::upnp
