// JSON string escaping on arbitrary bytes: the output must decode, with a standard JSON
// parser, to the input with each invalid UTF-8 byte replaced by U+FFFD, and must carry no
// raw control character, '<', '>', '&', U+2028 or U+2029.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "cli/render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string want;
  for (std::size_t i = 0; i < in.size();) {
    const kestrelix::base::Rune r = kestrelix::base::DecodeRune(in, i);
    kestrelix::base::AppendRune(want, r.r);
    i += r.width;
  }

  std::string out;
  kestrelix::cli::AppendJSONString(out, in);
  for (unsigned char c : out) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (out.find("\xe2\x80\xa8") != std::string::npos ||
      out.find("\xe2\x80\xa9") != std::string::npos) {
    std::abort();
  }
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!j.is_string() || j.get<std::string>() != want) std::abort();
  return 0;
}
