/*
 * Turns one result document into Prometheus gauge text. The encoder makes one collector per
 * metric, walks the interfaces once while adding samples to many collectors, and then writes the
 * collectors out one after another. That split keeps the lines of a metric together although the
 * walk goes interface by interface. Label values pass through the escaper on their way into a
 * collector, while metric names, help texts and label names are written exactly as given and so
 * must already be valid.
 */
#include "cli/prometheus.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace kestrelix::cli {
namespace {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// One metric family: its samples are collected first, so that HELP and TYPE precede them
// once and a family without samples is left out.
class Family {
 public:
  // Both views are kept without copying the text, so the name and help must outlive the object;
  // the encoder passes string literals.
  Family(std::string_view name, std::string_view help) : name_(name), help_(help) {}

  // Adds one finished line to the body: the name, the labels in braces if there are some, a space
  // and the value. Without labels the braces are left out, as in "kestrelix_interfaces 2". The
  // label views are read only during the call, because the body receives a copy of their text.
  void Sample(const Labels& labels, std::string_view value) {
    body_ += name_;
    if (!labels.empty()) {
      body_ += '{';
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) body_ += ',';
        body_ += labels[i].first;
        body_ += "=\"";
        AppendLabelValue(body_, labels[i].second);
        body_ += '"';
      }
      body_ += '}';
    }
    body_ += ' ';
    body_ += value;
    body_ += '\n';
  }
  void Sample(const Labels& labels, std::int64_t value) { Sample(labels, std::to_string(value)); }

  void AppendTo(std::string& out) const {
    if (body_.empty()) return;
    out += "# HELP ";
    out += name_;
    out += ' ';
    out += help_;  // fixed ASCII text without backslash or line feed
    out += "\n# TYPE ";
    out += name_;
    out += " gauge\n";
    out += body_;
  }

 private:
  std::string_view name_;
  std::string_view help_;
  std::string body_;
};

// Integer division splits the milliseconds, so no digit is lost to floating-point rounding:
// 1766053200123 gives 1766053200 and 123. The fraction is padded to three digits, so 5 ms past a
// second prints as .005 and not as .5.
std::string UnixSeconds(base::SysTime t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  char buf[32];
  const long long whole = ms / 1000;
  const long long frac = ms % 1000 < 0 ? -(ms % 1000) : ms % 1000;
  std::snprintf(buf, sizeof buf, "%lld.%03lld", whole, frac);
  return buf;
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view v) {
  for (std::size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // From 0x80 up, a whole sequence is decoded at once. The index moves on by the decoded width
    // for invalid input too, which is what lets the loop get past a bad byte.
    const base::Rune r = base::DecodeRune(v, i);
    if (r.valid) {
      out.append(v.substr(i, r.width));
    } else {
      out += "\xef\xbf\xbd";  // U+FFFD
    }
    i += r.width;
  }
}

std::string EncodePrometheus(const core::DetectResult& doc) {
  Family success("kestrelix_run_success",
                 "Whether the last run's status was success (1) or not (0).");
  Family last("kestrelix_last_run_timestamp_seconds", "When the last run made its document.");
  Family count("kestrelix_interfaces", "Interfaces in the last run's document.");
  Family nat("kestrelix_nat_type", "NAT type of an interface's path (1 for the type found).");
  Family confidence("kestrelix_nat_confidence", "Confidence of the NAT verdict.");
  Family port("kestrelix_external_port", "External port the STUN servers saw.");
  Family address("kestrelix_external_address_info", "External address the STUN servers saw.");
  Family servers("kestrelix_nat_vote_servers", "STUN servers asked in the family's vote.");
  Family usable("kestrelix_nat_vote_usable", "Servers of the vote that gave a usable verdict.");
  Family agreeing("kestrelix_nat_vote_agreeing", "Servers of the vote agreeing with the verdict.");
  Family rfc5780("kestrelix_nat_vote_rfc5780",
                 "Agreeing servers whose verdict came from the RFC 5780 tests.");
  Family upnp("kestrelix_upnp_gateway", "Whether a UPnP gateway answered on the interface.");
  Family geo("kestrelix_geolocation_info", "Public address and its location from the lookup.");
  Family errors("kestrelix_interface_errors", "Error texts in the interface's record.");

  success.Sample({}, doc.Status == "success" ? 1 : 0);
  last.Sample({}, UnixSeconds(doc.Timestamp));
  count.Sample({}, static_cast<std::int64_t>(doc.Interfaces.size()));
  for (const core::NetworkDetectResult& n : doc.Interfaces) {
    // Gives both address families the same shape, so that one loop serves them. The references
    // point into the interface record, which outlives this array.
    struct Path {
      std::string_view family;
      const std::string& type;
      std::int64_t confidence;
      const std::string& ip;
      std::int64_t port;
      const std::optional<core::NATVote>& vote;
    };
    const Path paths[] = {
        {"ipv4", n.IPv4NATType, n.IPv4Confidence, n.IPv4ExternalIP, n.IPv4ExternalPort, n.IPv4Vote},
        {"ipv6", n.IPv6NATType, n.IPv6Confidence, n.IPv6ExternalIP, n.IPv6ExternalPort, n.IPv6Vote},
    };
    for (const Path& p : paths) {
      // A path with an empty type adds nothing: its confidence, port, address and vote are skipped
      // along with it.
      if (p.type.empty()) continue;
      nat.Sample({{"interface", n.Name}, {"family", p.family}, {"type", p.type}}, 1);
      // A confidence of 0 is still written, whereas on the next line a port of 0 counts as absent.
      confidence.Sample({{"interface", n.Name}, {"family", p.family}}, p.confidence);
      if (p.port != 0) port.Sample({{"interface", n.Name}, {"family", p.family}}, p.port);
      if (!p.ip.empty()) {
        address.Sample({{"interface", n.Name}, {"family", p.family}, {"address", p.ip}}, 1);
      }
      if (p.vote) {
        const Labels labels = {{"interface", n.Name}, {"family", p.family}};
        servers.Sample(labels, p.vote->servers);
        usable.Sample(labels, p.vote->usable);
        agreeing.Sample(labels, p.vote->agreeing);
        rfc5780.Sample(labels, p.vote->rfc5780);
      }
    }
    // Sampled for every interface; one without a gateway gets the value 0, and label values that
    // are empty stay in the line as "".
    upnp.Sample({{"interface", n.Name},
                 {"gateway", n.UPnPGateway},
                 {"device", n.UPnPDevice},
                 {"public_ip", n.UPnPPublicIP}},
                n.UPnPEnabled ? 1 : 0);
    if (!n.PublicIP.empty()) {
      geo.Sample({{"interface", n.Name},
                  {"public_ip", n.PublicIP},
                  {"isp", n.ISP},
                  {"country", n.Country},
                  {"province", n.Province},
                  {"city", n.City}},
                 1);
    }
    errors.Sample({{"interface", n.Name}}, static_cast<std::int64_t>(n.Errors.size()));
  }

  std::string out;
  // This list, not the order of the declarations above, fixes the order of the output. A new
  // family must be added here as well, or its samples never reach the text.
  for (const Family* f : {&success, &last, &count, &nat, &confidence, &port, &address, &servers,
                          &usable, &agreeing, &rfc5780, &upnp, &geo, &errors}) {
    f->AppendTo(out);
  }
  return out;
}

}  // namespace kestrelix::cli
