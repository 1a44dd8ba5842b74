// Rendering of the result document for standard output: the JSON form that the host
// agent reads, and three short text forms.
//
// Pure functions: no I/O; safe to call from any thread. The JSON form depends on the
// process's local time zone (TZ) for the timestamp's offset.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrelix::cli {

// The complete text of one rendering of `doc` in the form `format`, compared exactly:
//   "" or "json"  the JSON form (EncodeJSON), no trailing line feed;
//   "yaml"        "status: <status>\nmessage: <message>\ntimestamp: <timestamp>\n";
//   "compact"     "<status>|<message>|<timestamp>", no line feed;
//   "prometheus"  node_exporter textfile-collector metrics (cli/prometheus.h);
//   anything else "Status: <status>\nMessage: <message>\nTimestamp: <timestamp>\n".
// The text forms insert status, message and timestamp as they are (no quoting); their
// timestamp is RFC 3339 with whole seconds and the local offset ("Z" at zero).
std::string RenderDocument(const core::DetectResult& doc, std::string_view format);

// The JSON form: compact, keys in field order, empty texts, zero integers and empty lists
// left out except for the keys that are always written (status, timestamp, plugin, index,
// name, upnp_enabled); the timestamp carries up to nine fractional digits, trailing zeros
// dropped.
std::string EncodeJSON(const core::DetectResult& doc);

// Appends `s` as a JSON string: quotes, backslash, control characters, <, >, &, U+2028 and
// U+2029 escaped; each byte that is not valid UTF-8 as \ufffd; other text as it is.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace kestrelix::cli
