#include "geolocation/decode.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "net/xml.h"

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i] (s[i] is the backslash), or -1.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Rewrites every escape of an unpaired UTF-16 surrogate (RFC 8259 section 8.2 leaves them
// to the reader) as "\ufffd", so it reads as U+FFFD instead of failing the document.
// A pair (high then low) stays as it is. Escaped backslashes are skipped whole, so the
// text "\\ud800" is left alone. Outside strings a backslash is a syntax error either way.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const long unit = EscapedUnit(s, i);
    if (unit < 0) {  // another escape, or "\\": copied as a pair
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(s, i + 6))) {
      out.append(s.substr(i, 12));
      i += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(i, 6));
    }
    i += 6;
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

// Refuses JSON that opens more than kMaxJSONDepth arrays and objects at once, before
// anything is copied or built. Brackets inside strings do not count. At a close bracket
// without an open one the text is malformed there, and the parser stops at or before it,
// so the scan stops too. One pass over the body, which the fetch bounds.
base::Error CheckJSONDepth(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) {
        return base::Error::New("json: arrays and objects nested deeper than " +
                                std::to_string(kMaxJSONDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return {};
    }
  }
  return {};
}

// The text of nlohmann's parse error without its "[json.exception.parse_error.101] " tag,
// and cut at base::kMaxPeerTextBytes from where it starts quoting the answer ("last read:
// '<token>'", "number overflow parsing '<token>'"). What follows the token is the
// library's list of expected tokens, but the token itself may hold any text, that list's
// included, so everything from the quote on is cut as one; the words before it are the
// library's own, of bounded length.
std::string ParseErrorText(std::string_view what) {
  if (const auto close = what.find("] ");
      !what.empty() && what.front() == '[' && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  for (std::string_view quoting : {"last read: '", "parsing '"}) {
    if (const std::size_t at = what.find(quoting); at != std::string_view::npos) {
      const std::size_t start = at + quoting.size();
      return std::string(what.substr(0, start)) + std::string(base::CutUTF8(what.substr(start)));
    }
  }
  return std::string(what);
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

// XML 1.0 section 2.2, production [2] Char.
bool IsXMLChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string CharCode(char32_t r) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (; r != 0 || hex.size() < 4; r >>= 4) hex.insert(hex.begin(), kHex[r & 0xF]);
  return "U+" + hex;
}

// The lookup answer's fields, read as the document streams by: the root element's ret, ip
// and data children and data's field children; an element's text is its own character
// data. A repeated element overrides an earlier one.
class IP138Reader final : public net::xml::Reader {
 public:
  void Attach(net::xml::StreamParser* p) { parser_ = p; }
  ip138XmlResponse out;

 private:
  static constexpr int kDepths = 4;  // the root, its children, data's children

  void OnStart(int depth, std::string_view name, const char**) override {
    if (depth >= kDepths) return;
    target_[depth] = nullptr;
    const std::string_view local = net::xml::LocalName(name);
    std::string* t = nullptr;
    if (depth == 2) {
      inData_ = local == "data";
      if (local == "ret") t = &out.Ret;
      if (local == "ip") t = &out.IP;
    } else if (depth == 3 && inData_) {
      if (local == "country") t = &out.Data.Country;
      if (local == "region") t = &out.Data.Region;
      if (local == "city") t = &out.Data.City;
      if (local == "district") t = &out.Data.District;
      if (local == "isp") t = &out.Data.ISP;
      if (local == "zone") t = &out.Data.Zone;
    }
    if (t != nullptr) t->clear();
    target_[depth] = t;
  }
  void OnEnd(int depth) override {
    if (depth == 1) return parser_->Stop();  // the answer is the first element
    if (depth == 2) inData_ = false;
    if (depth < kDepths) target_[depth] = nullptr;
  }
  // The body is at most the lookup's body cap, so a text is too.
  void OnText(int depth, std::string_view text) override {
    if (depth < kDepths && target_[depth] != nullptr) target_[depth]->append(text);
  }
  void OnEntityReference(int, std::string_view raw) override {
    parser_->Fail(base::Error::New("XML syntax error: invalid character entity " +
                                   std::string(base::CutUTF8(raw))));
  }
  void OnDeclaration(std::string_view enc) override {
    if (!enc.empty() && !base::EqualFoldASCII(enc, "utf-8")) {
      parser_->Fail(base::Error::New("xml: encoding \"" + std::string(base::CutUTF8(enc)) +
                                     "\" declared but only UTF-8 is read"));
    }
  }

  net::xml::StreamParser* parser_ = nullptr;
  std::string* target_[kDepths] = {};
  bool inData_ = false;
};

// The reference that starts at body[at] ("&name;"), as an error quotes it: up to its ';',
// or its first 16 bytes when it has none close by.
std::string ReferenceAt(std::string_view body, std::size_t at) {
  std::size_t end = body.find_first_of(";<'\"", at + 1);
  if (end != std::string_view::npos && body[end] == ';') {
    ++end;
  } else {
    end = std::min({end, body.size(), at + 16});
  }
  return std::string(base::CutUTF8(body.substr(at, end - at)));
}

// The text of a document that is not well-formed, in the words of a reader that checks
// references and characters itself (XML 1.0 sections 2.2 and 4.1).
base::Error SyntaxError(std::string_view body, const net::xml::StreamParser& p) {
  if (p.errorCode() == net::xml::kEntityDeclared) {
    return base::Error::New("XML syntax error: invalid character entity &" + p.declaredEntity() +
                            ";");
  }
  const long off = p.errorOffset();
  if (off >= 0 && static_cast<std::size_t>(off) < body.size()) {
    const auto at = static_cast<std::size_t>(off);
    const base::Rune r = base::DecodeRune(body, at);
    if (!IsXMLChar(r.r)) {
      return base::Error::New("XML syntax error: illegal character code " + CharCode(r.r));
    }
    if (body[at] == '&') {
      return base::Error::New("XML syntax error: invalid character entity " +
                              ReferenceAt(body, at));
    }
    // A bare "&" is reported at the byte after it.
    if (at > 0 && body[at - 1] == '&' && p.invalidToken()) {
      return base::Error::New("XML syntax error: invalid character entity " +
                              ReferenceAt(body, at - 1));
    }
  }
  if (!p.sawElement()) return base::Error::New("EOF");
  return base::Error::New("XML syntax error at offset " + std::to_string(std::max(0L, off)) + ": " +
                          p.syntaxError());
}

}  // namespace

base::Result<biliApiResponse> decodeBiliResponse(std::string_view body) {
  if (base::Error err = CheckJSONDepth(body)) return {{}, err};
  json doc;
  try {
    doc = json::parse(ReplaceLoneSurrogates(SanitizeUTF8(body)));
  } catch (const json::exception& e) {
    return {{}, base::Error::New(ParseErrorText(e.what()))};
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
  IP138Reader reader;
  // The document is read as UTF-8 whatever it declares; a declaration of another
  // encoding fails it.
  // The body is held whole already (at most the lookup's body cap): no token cap is needed.
  net::xml::StreamParser parser(&reader, "UTF-8", body.size());
  reader.Attach(&parser);
  parser.Feed(body);
  parser.Finish();
  if (parser.state() == net::xml::StreamParser::State::kFailed) {
    if (parser.readerError()) return {{}, parser.readerError()};
    return {{}, SyntaxError(body, parser)};
  }
  if (!parser.sawElement()) return {{}, base::Error::New("EOF")};
  return {std::move(reader.out), {}};
}

}  // namespace kestrelix::geolocation
