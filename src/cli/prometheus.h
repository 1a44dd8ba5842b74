// The result document as node_exporter textfile-collector metrics (Prometheus text
// exposition format 0.0.4): what a fleet's dashboards and alerts read, one file per host.
//
//   kestrelix_run_success                      1 when the status is "success", else 0
//   kestrelix_last_run_timestamp_seconds       the document's timestamp, Unix seconds
//   kestrelix_interfaces                       records in the document
//   kestrelix_nat_type{interface,family,type}  1 per family that has a verdict
//   kestrelix_nat_confidence{interface,family} the verdict's confidence
//   kestrelix_external_port{interface,family}  the port the STUN servers saw
//   kestrelix_external_address_info{interface,family,address}  1
//   kestrelix_nat_vote_servers{interface,family}   servers asked, per family whose vote ran
//   kestrelix_nat_vote_usable{interface,family}    those that gave a usable verdict
//   kestrelix_nat_vote_agreeing{interface,family}  those agreeing with the verdict
//   kestrelix_nat_vote_rfc5780{interface,family}   agreeing ones that were RFC 5780 results
//   kestrelix_upnp_gateway{interface,gateway,device,public_ip}  1 when a gateway answered, else 0
//   kestrelix_geolocation_info{interface,public_ip,isp,country,province,city}  1
//   kestrelix_interface_errors{interface}      error texts in the record
//
// The vote's four counts are separate gauges, not one metric with a `count` label, so that
// ratios such as agreeing / usable are plain divisions and a sum over labels never adds
// unlike counts. Every metric is a gauge; a family is written once, with its HELP and TYPE
// lines, and only when it has a sample. Label values are escaped (backslash, double quote,
// line feed) and invalid UTF-8 becomes U+FFFD. Pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrelix::cli {

std::string EncodePrometheus(const core::DetectResult& doc);

// Appends `v` as the inside of a quoted label value.
void AppendLabelValue(std::string& out, std::string_view v);

}  // namespace kestrelix::cli
