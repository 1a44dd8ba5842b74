#include "geolocation/decode.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/utf8.h"

namespace kestrelix::geolocation {
namespace {

using nlohmann::json;

// Replaces every invalid UTF-8 byte with U+FFFD, as a lenient JSON reader does inside
// strings (outside strings such a byte stays a syntax error either way).
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const base::Rune r = base::DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.width));
    } else {
      base::AppendRune(out, base::kRuneError);
    }
    i += r.width;
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

std::string KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

base::Error TypeError(const json& v, std::string_view field, std::string_view type) {
  return base::Error::New("json: cannot unmarshal " + KindOf(v) + " into field " +
                          std::string(field) + " of type " + std::string(type));
}

// A text member: absent or null leaves `out` alone.
base::Error TextMember(const json& obj, const char* key, std::string_view field, std::string* out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, field, "string");
  *out = it->get<std::string>();
  return {};
}

// Keeps only the first error, as a decoder that reads on after a misfit member does.
void Keep(base::Error& first, base::Error e) {
  if (!first && e) first = std::move(e);
}

// The XML local name: "ns:ret" matches "ret".
std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An element's own character data, nested elements and comments skipped.
std::string OwnText(const pugi::xml_node& n) {
  std::string out;
  for (const auto& c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<biliApiResponse> decodeBiliResponse(std::string_view body) {
  json doc;
  try {
    doc = json::parse(SanitizeUTF8(body));
  } catch (const json::exception& e) {
    // nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is the cause.
    std::string_view what = e.what();
    if (const auto close = what.find("] ");
        !what.empty() && what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return {{}, base::Error::New(std::string(what))};
  }
  biliApiResponse r;
  if (doc.is_null()) return {r, {}};
  if (!doc.is_object()) return {{}, TypeError(doc, "biliApiResponse", "biliApiResponse")};

  base::Error first;
  if (const auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      r.Code = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      r.Code = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      Keep(first, TypeError(*it, "biliApiResponse.code", "int"));
    }
  }
  Keep(first, TextMember(doc, "message", "biliApiResponse.message", &r.Message));
  if (const auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      Keep(first, TypeError(*it, "biliApiResponse.data", "biliIPData"));
    } else {
      Keep(first, TextMember(*it, "addr", "biliApiResponse.data.addr", &r.Data.Addr));
      Keep(first, TextMember(*it, "country", "biliApiResponse.data.country", &r.Data.Country));
      Keep(first, TextMember(*it, "province", "biliApiResponse.data.province", &r.Data.Province));
      Keep(first, TextMember(*it, "city", "biliApiResponse.data.city", &r.Data.City));
      Keep(first, TextMember(*it, "isp", "biliApiResponse.data.isp", &r.Data.ISP));
    }
  }
  if (first) return {{}, first};
  return {r, {}};
}

base::Result<ip138XmlResponse> decodeIP138Response(std::string_view body) {
  if (!ValidUTF8(body)) return {{}, base::Error::New("XML syntax error: invalid UTF-8")};
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
  if (!parsed) {
    if (parsed.status == pugi::status_no_document_element) {
      return {{}, base::Error::New("EOF")};
    }
    return {{},
            base::Error::New("XML syntax error at offset " + std::to_string(parsed.offset) + ": " +
                             parsed.description())};
  }
  pugi::xml_node root;
  for (const auto& n : doc.children()) {
    if (n.type() == pugi::node_declaration && !root) {
      const std::string_view enc = n.attribute("encoding").value();
      if (!enc.empty() && !EqualFoldASCII(enc, "utf-8")) {
        return {{},
                base::Error::New("xml: encoding \"" + std::string(enc) +
                                 "\" declared but only UTF-8 is read")};
      }
    }
    if (n.type() == pugi::node_element) {
      root = n;
      break;
    }
  }
  if (!root) return {{}, base::Error::New("EOF")};

  ip138XmlResponse r;
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const auto name = LocalName(child);
    if (name == "ret") {
      r.Ret = OwnText(child);
    } else if (name == "ip") {
      r.IP = OwnText(child);
    } else if (name == "data") {
      for (const auto& f : child.children()) {
        if (f.type() != pugi::node_element) continue;
        const auto field = LocalName(f);
        if (field == "country") r.Data.Country = OwnText(f);
        if (field == "region") r.Data.Region = OwnText(f);
        if (field == "city") r.Data.City = OwnText(f);
        if (field == "district") r.Data.District = OwnText(f);
        if (field == "isp") r.Data.ISP = OwnText(f);
        if (field == "zone") r.Data.Zone = OwnText(f);
      }
    }
  }
  return {r, {}};
}

}  // namespace kestrelix::geolocation
