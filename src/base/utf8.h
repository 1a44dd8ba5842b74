// UTF-8 decoding with the conventional error rule: an invalid or truncated sequence
// decodes as U+FFFD with a width of one byte, so that every input byte is consumed.
// Surrogates (U+D800..U+DFFF) and overlong forms are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrelix::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  std::size_t width;  // bytes consumed, >= 1
  bool valid;         // false for an invalid byte (r == kRuneError, width == 1)
};

// Decodes the rune that starts at s[i]; i < s.size().
Rune DecodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Unicode "space" (White_Space of the Latin-1 range and the Z categories).
bool IsSpaceRune(char32_t r);
// A printable rune: letters, marks, numbers, punctuation, symbols and U+0020. Control,
// format, separator (other than U+0020), surrogate, private-use and non-characters are not.
bool IsPrintRune(char32_t r);

// Longest text a peer (a LAN device, a STUN server, a lookup service) may put into the
// document or a log line, in bytes of UTF-8. A peer decides what it sends, never how much
// of it we keep, print and escape.
inline constexpr std::size_t kMaxPeerTextBytes = 256;

// `text` cut to at most `maxBytes` bytes, without a marker, never inside a multi-byte
// sequence: a valid sequence that would cross the limit is dropped whole. Invalid bytes
// count one byte each and are kept as they are (the writers that print them escape them).
std::string_view CutUTF8(std::string_view text, std::size_t maxBytes = kMaxPeerTextBytes);

}  // namespace kestrelix::base
