// Command-line parsing on arbitrary arguments: NUL-separated words of the input.
// Checks that the outcome and the diagnostics agree and that every quoted value is valid
// UTF-8 wrapped in double quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"
#include "cli/flags.h"

namespace {

using kestrelix::cli::ParseOutcome;

// Steps rune by rune and stops at the first invalid one; a two-byte rune moves i from 0 to 2. An
// empty text is valid.
bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const kestrelix::base::Rune r = kestrelix::base::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of failing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t nul = in.find('\0', start);
    // k NULs give k + 1 words: "a", NUL, NUL, "b" becomes "a", "", "b", and an empty input gives
    // one empty word. For the last word npos serves as the count and takes the rest.
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  const std::string usage = kestrelix::cli::Usage("kx");
  const kestrelix::cli::ParseResult r = kestrelix::cli::ParseFlags("kx", args);
  switch (r.outcome) {
    case ParseOutcome::kOk:
      if (!r.diagnostics.empty()) std::abort();
      break;
    case ParseOutcome::kHelp:
      if (r.diagnostics != usage) std::abort();
      break;
    case ParseOutcome::kError: {
      const std::string_view d = r.diagnostics;
      // The size test comes first so that the subtraction cannot wrap. Its <= also demands at
      // least one byte of message before the usage text.
      if (d.size() <= usage.size() || d.substr(d.size() - usage.size()) != usage) std::abort();
      const std::string_view msg = d.substr(0, d.size() - usage.size());
      if (!StartsWith(msg, "flag provided but not defined: -") &&
          !StartsWith(msg, "flag needs an argument: -") && !StartsWith(msg, "invalid value \"") &&
          !StartsWith(msg, "invalid boolean value \"") && !StartsWith(msg, "bad flag syntax: ")) {
        std::abort();
      }
      break;
    }
  }

  const std::string q = kestrelix::base::Quote(in);
  // The size test guards front() and back() on an empty string, and keeps a lone quote from
  // passing as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"' || !ValidUTF8(q)) std::abort();
  return 0;
}
