/*
 * Builds the text of a result document in the requested form. The JSON path nests small writer
 * objects that all append to one string: creating a writer opens an object, destroying it closes
 * the object, so block scopes decide where the braces fall. The plain text forms share one helper
 * and differ only in labels, separator and ending, and the metrics form is handed to the
 * Prometheus encoder. Strings in the JSON pass through one escaping routine, except for the fixed
 * keys.
 */
#include "cli/render.h"

#include <optional>

#include "base/timefmt.h"
#include "base/utf8.h"
#include "cli/prometheus.h"

namespace kestrelix::cli {
namespace {

// Writes the members of one JSON object, placing the commas.
class ObjectWriter {
 public:
  // The closing brace is written by the destructor, so a nested writer must be gone before the
  // parent starts its next member.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would write a second closing brace to the same buffer when it is destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member and returns the buffer for its value.
  std::string& Key(std::string_view key) {
    // The comma goes in front of each member but the first, so leaving out an optional member
    // never leaves a stray comma. The caller must append exactly one value before asking for the
    // next key.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;  // keys are fixed lower-case ASCII words
    out_ += "\":";
    return out_;
  }

  void String(std::string_view key, std::string_view v) { AppendJSONString(Key(key), v); }
  void StringOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) String(key, v);
  }
  void Int(std::string_view key, std::int64_t v) { Key(key) += std::to_string(v); }
  void IntOmitZero(std::string_view key, std::int64_t v) {
    if (v != 0) Int(key, v);
  }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }

 private:
  std::string& out_;
  // Kept per object, so members of a nested object do not disturb the commas of its parent.
  bool first_ = true;
};

// A family's vote counts, all four always (a count of 0 says something); nothing when the
// family's vote did not run.
void AppendVote(ObjectWriter& o, std::string_view key, const std::optional<core::NATVote>& v) {
  if (!v) return;
  // Appends to the same buffer as the parent; the object is closed when this function returns,
  // before the parent can write another key.
  ObjectWriter w(o.Key(key));
  w.Int("servers", v->servers);
  w.Int("usable", v->usable);
  w.Int("agreeing", v->agreeing);
  w.Int("rfc5780", v->rfc5780);
}

// The order of the calls is the order of the keys in the output, so moving a line changes the
// document. The choice between the plain and the omitting call decides whether an empty or zero
// value is shown: index 0 is written, port 0 is not.
void AppendInterface(std::string& out, const core::NetworkDetectResult& n) {
  ObjectWriter o(out);
  o.Int("index", n.Index);
  o.String("name", n.Name);
  o.StringOmitEmpty("ipv4", n.IPv4);
  o.StringOmitEmpty("ipv6", n.IPv6);
  o.StringOmitEmpty("ipv4_nat_type", n.IPv4NATType);
  o.IntOmitZero("ipv4_nat_type_num", n.IPv4NATTypeNum);
  o.StringOmitEmpty("ipv6_nat_type", n.IPv6NATType);
  o.IntOmitZero("ipv6_nat_type_num", n.IPv6NATTypeNum);
  o.StringOmitEmpty("ipv4_external_ip", n.IPv4ExternalIP);
  o.IntOmitZero("ipv4_external_port", n.IPv4ExternalPort);
  o.StringOmitEmpty("ipv6_external_ip", n.IPv6ExternalIP);
  o.IntOmitZero("ipv6_external_port", n.IPv6ExternalPort);
  o.IntOmitZero("ipv4_confidence", n.IPv4Confidence);
  AppendVote(o, "ipv4_vote", n.IPv4Vote);
  o.IntOmitZero("ipv6_confidence", n.IPv6Confidence);
  AppendVote(o, "ipv6_vote", n.IPv6Vote);
  o.Bool("upnp_enabled", n.UPnPEnabled);
  o.StringOmitEmpty("upnp_gateway", n.UPnPGateway);
  o.StringOmitEmpty("upnp_device", n.UPnPDevice);
  o.StringOmitEmpty("upnp_public_ip", n.UPnPPublicIP);
  o.StringOmitEmpty("public_ip", n.PublicIP);
  o.StringOmitEmpty("isp", n.ISP);
  o.StringOmitEmpty("country", n.Country);
  o.StringOmitEmpty("province", n.Province);
  o.StringOmitEmpty("city", n.City);
  if (!n.Errors.empty()) {
    // This is the document's own buffer, not a separate one, so the brackets and texts land
    // directly behind the key. An empty error text still counts as an element and gives [""].
    std::string& a = o.Key("errors");
    a += '[';
    for (std::size_t i = 0; i < n.Errors.size(); ++i) {
      if (i > 0) a += ',';
      AppendJSONString(a, n.Errors[i]);
    }
    a += ']';
  }
}

// Status, message and timestamp, each behind its label, joined by `sep`, then `tail`.
std::string TextForm(const core::DetectResult& doc, const char* const labels[3],
                     std::string_view sep, std::string_view tail) {
  std::string out;
  // Needs a name of its own because the array below holds only views; a temporary would be
  // destroyed before the loop reads it.
  const std::string ts = base::FormatRFC3339(doc.Timestamp, base::Fraction::kNone);
  const std::string_view values[3] = {doc.Status, doc.Message, ts};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out += sep;
    out += labels[i];
    out += values[i];
  }
  out += tail;
  return out;
}

// Appends one ASCII character of a JSON string, escaped where it must or should be.
void AppendASCII(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      // Controls, and <, > and & so that the document is safe inside HTML.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendASCII(out, c);
      ++i;
      continue;
    }
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      // Writes the six-character escape, not the encoded character, whereas a real U+FFFD in the
      // input is valid and is copied as it is.
      out += "\\ufffd";
    } else if (r.r == 0x2028) {
      out += "\\u2028";  // line separators end a line in JavaScript source
    } else if (r.r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    // For an invalid byte the width is what carries the loop forward, as in the valid case.
    i += r.width;
  }
  out += '"';
}

std::string EncodeJSON(const core::DetectResult& doc) {
  std::string out;
  {
    // The enclosing block ends this writer's life before the return statement, so that the final
    // brace is already in the string when it is returned.
    ObjectWriter o(out);
    o.String("status", doc.Status);
    o.StringOmitEmpty("message", doc.Message);
    o.String("timestamp", base::FormatRFC3339(doc.Timestamp, base::Fraction::kTrimmed));
    {
      // The inner block closes the plugin object before the next key of the outer one is written.
      ObjectWriter p(o.Key("plugin"));
      p.String("name", doc.Plugin.Name);
      p.String("version", doc.Plugin.Version);
    }
    if (!doc.Interfaces.empty()) {
      std::string& a = o.Key("interfaces");
      a += '[';
      for (std::size_t i = 0; i < doc.Interfaces.size(); ++i) {
        if (i > 0) a += ',';
        AppendInterface(a, doc.Interfaces[i]);
      }
      a += ']';
    }
  }
  return out;
}

std::string RenderDocument(const core::DetectResult& doc, std::string_view format) {
  if (format.empty() || format == "json") return EncodeJSON(doc);
  if (format == "yaml") {
    static const char* const kLabels[3] = {"status: ", "message: ", "timestamp: "};
    return TextForm(doc, kLabels, "\n", "\n");
  }
  if (format == "prometheus") return EncodePrometheus(doc);
  if (format == "compact") {
    // With empty labels the shared helper writes just the three values and the separators between
    // them.
    static const char* const kLabels[3] = {"", "", ""};
    return TextForm(doc, kLabels, "|", "");
  }
  // Reached by any other name, including "JSON" in capitals; an unknown format is not reported as
  // an error.
  static const char* const kLabels[3] = {"Status: ", "Message: ", "Timestamp: "};
  return TextForm(doc, kLabels, "\n", "\n");
}

}  // namespace kestrelix::cli
