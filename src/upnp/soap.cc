#include "upnp/soap.h"

#include <pugixml.hpp>

#include "base/utf8.h"
#include "net/http.h"
#include "net/xml.h"

namespace kestrelix::upnp {
namespace {

namespace xml = net::xml;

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

// "UPnPError 714: NoSuchEntryInArray" from a fault's detail, or its faultstring.
std::string FaultText(const pugi::xml_node& fault) {
  std::string text = "SOAP fault";
  const std::string faultString = xml::Text(xml::Child(fault, "faultstring"));
  if (!faultString.empty()) text += ": " + std::string(base::CutUTF8(faultString));
  const pugi::xml_node upnpError = xml::Child(xml::Child(fault, "detail"), "UPnPError");
  if (upnpError) {
    text +=
        " (UPnPError " + std::string(base::CutUTF8(xml::Text(xml::Child(upnpError, "errorCode"))));
    const std::string desc = xml::Text(xml::Child(upnpError, "errorDescription"));
    if (!desc.empty()) text += ": " + std::string(base::CutUTF8(desc));
    text += ")";
  }
  return text;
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

base::Result<std::string> ParseSoapResponse(std::string_view text, std::string_view argument) {
  pugi::xml_document doc;
  const pugi::xml_parse_result pr =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!pr) {
    return {{}, base::Error::New(std::string("SOAP answer: malformed XML: ") + pr.description())};
  }
  const pugi::xml_node env = doc.document_element();
  if (xml::LocalName(env) != "Envelope" || xml::NamespaceOf(env) != kSoapEnvelopeNamespace) {
    return {{}, base::Error::New("SOAP answer: root element is not a SOAP Envelope")};
  }
  const pugi::xml_node body = xml::Child(env, "Body");
  if (!body) return {{}, base::Error::New("SOAP answer: no Body element")};
  if (const pugi::xml_node fault = xml::Child(body, "Fault")) {
    return {{}, base::Error::New(FaultText(fault))};
  }
  // The action's response element; its name is not checked, as the argument names it.
  const pugi::xml_node response = xml::FirstElement(body);
  return {xml::Text(xml::Child(response, argument)), {}};
}

net::HttpRequest ActionRequest(const std::string& controlURL, std::string_view serviceType,
                               std::string_view action) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = controlURL;
  req.headers = {
      {"SOAPACTION", "\"" + std::string(serviceType) + "#" + std::string(action) + "\""},
      {"CONTENT-TYPE", "text/xml; charset=\"utf-8\""},
  };
  req.body = BuildSoapRequest(serviceType, action);
  return req;
}

net::HttpClient ActionClient(std::chrono::milliseconds timeout, const Link* via) {
  // A redirect answer is the response: a control URL is not followed elsewhere.
  return HttpClientThrough(via, timeout, kMaxSoapBody, /*followRedirects=*/false);
}

base::Result<std::string> ActionAnswer(base::Result<net::HttpResponse> r,
                                       std::string_view argument) {
  if (r.err) return {{}, r.err};
  if (r.value.status != 200) {
    // A failing action answers 500 with a fault that says why (UDA 1.1 section 3.2.2).
    auto parsed = ParseSoapResponse(r.value.body, argument);
    std::string text = "SOAP request got HTTP status " + std::to_string(r.value.status);
    if (parsed.err) text += ": " + parsed.err.text();
    return {{}, base::Error::New(text)};
  }
  return ParseSoapResponse(r.value.body, argument);
}

base::Result<std::string> CallAction(const std::string& controlURL, std::string_view serviceType,
                                     std::string_view action, std::string_view argument,
                                     std::chrono::milliseconds timeout, const Link* via) {
  return ActionAnswer(
      net::Do(nullptr, ActionClient(timeout, via), ActionRequest(controlURL, serviceType, action)),
      argument);
}

}  // namespace kestrelix::upnp
