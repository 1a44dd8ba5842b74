/*
 * Decodes and encodes UTF-8 and classifies code points. DecodeRune is strict and reports a bad
 * sequence as one byte, so a caller that advances by width always moves on; CutUTF8 relies on
 * this. AppendRune is the reverse direction, and the two classifiers work on decoded values only.
 */
#include "base/utf8.h"

namespace kestrelix::base {

Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{kRuneError, 1, false};
  std::size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so neither
  // is accepted as a first byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // Checked before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + n > s.size()) return bad;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = b(i + k);
    if ((c & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    r = (r << 6) | (c & 0x3F);
  }
  // The first byte alone does not rule out these: E0 80 80 decodes to 0, below min 0x800, and ED
  // A0 80 to the surrogate U+D800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n, true};
}

std::string_view CutUTF8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t w = DecodeRune(text, end).width;
    // For "a" plus a three-byte character and a limit of 3, end is 1 and 1 + 3 exceeds 3, so only
    // "a" remains.
    if (end + w > maxBytes) break;
    end += w;
  }
  return text.substr(0, end);
}

void AppendRune(std::string& out, char32_t r) {
  // Values with no valid encoding are replaced by U+FFFD, so the output stays well-formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3, then the low six bits 0x29.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by exclusion: a code point that no test rejects is printable, such as U+1F600. U+0020 must
// be accepted first, since IsSpaceRune would reject it.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;  // C0, DEL, C1, NBSP
  if (IsSpaceRune(r)) return false;
  if (r == 0xAD) return false;                 // soft hyphen (Cf)
  if (r >= 0x600 && r <= 0x605) return false;  // Arabic number signs (Cf)
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;    // zero-width, marks (Cf)
  if (r >= 0x202A && r <= 0x202E) return false;    // bidi embedding (Cf)
  if (r >= 0x2060 && r <= 0x206F) return false;    // invisible operators (Cf)
  if (r >= 0xD800 && r <= 0xF8FF) return false;    // surrogates, private use
  if (r == 0xFEFF) return false;                   // BOM (Cf)
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;    // annotation (Cf)
  // The mask drops the lowest bit and the plane, so this catches the last two code points of each
  // plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // non-characters
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags (Cf)
  if (r >= 0xF0000) return false;                  // private use planes
  return r <= 0x10FFFF;
}

}  // namespace kestrelix::base
