/*
 * Builds the quoted text in one pass, rune by rune. DecodeRune gives each step its width and
 * validity, and IsPrintRune decides whether the source bytes are copied unchanged or replaced by
 * an escape.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace kestrelix::base {
namespace {

// Appends the low `digits` hex digits of v, highest first and zero-padded: v = 0x85 with 4 digits
// gives "0085".
void AppendHex(std::string& out, unsigned v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.r;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintRune(c)) {
      out.append(s.substr(i, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    i += r.width;
  }
  out += '"';
  return out;
}

}  // namespace kestrelix::base
