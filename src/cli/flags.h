// The command line: eight flags in the classic single-dash style, with the parser's exact
// diagnostics and usage listing.
//
// The host agent's tooling expects these parsing rules byte for byte: one or two leading
// dashes, "-name=value" or "-name value", switches set by their name alone or by
// "=true"/"=false", parsing stops at the first argument that is not a flag or after "--",
// the last occurrence of a flag wins.
//
// Pure functions: no I/O, no global state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelix::cli {

struct Options {
  std::string outputFormat = "json";  // output-format
  std::string output;                 // output: the final document's file; empty = stdout
  std::string logLevel = "error";     // log-level
  bool noNATCheck = false;            // no-nat-check
  bool noUPnP = false;                // no-upnp
  bool noGeoLocation = false;         // no-geolocation
  std::int64_t timeout = 300;         // timeout, seconds
  bool version = false;               // version
};

enum class ParseOutcome {
  kOk,     // options are valid; run
  kHelp,   // -h or -help: diagnostics hold the usage listing; exit status 0
  kError,  // a flag error: diagnostics hold the message and the usage listing; exit status 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  Options options;          // meaningful only for kOk
  std::string diagnostics;  // the exact text for standard error; empty for kOk
};

// Parses `args` (argv[1..]). `program` (argv[0]) names the program in the usage listing.
// Arguments after the first non-flag argument are ignored.
[[nodiscard]] ParseResult ParseFlags(std::string_view program,
                                     const std::vector<std::string>& args);

// The usage listing: "Usage of <program>:\n" and two lines per flag, alphabetical.
std::string Usage(std::string_view program);

}  // namespace kestrelix::cli
