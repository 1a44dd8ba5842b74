// Small text helpers used across the code base, each defined once.
//
// Everything here works on bytes and the ASCII range only: protocol texts (HTTP and SSDP
// header names, URL schemes, XML encodings, interface names) are compared without regard
// to ASCII case, never by locale. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kestrelix::base {

// Character sets for Trim. Which one applies is the caller's decision: header values
// drop blanks (RFC 9110 section 5.5, OWS), XML text and lines also drop line ends.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";

[[nodiscard]] constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char UpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
[[nodiscard]] std::string ToLowerASCII(std::string_view s);
[[nodiscard]] std::string ToUpperASCII(std::string_view s);

// a and b equal when ASCII letters are folded to one case.
[[nodiscard]] bool EqualFoldASCII(std::string_view a, std::string_view b);
// s starts with prefix, ASCII case folded.
[[nodiscard]] bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// s without the leading and trailing bytes that are in `set`.
[[nodiscard]] std::string_view Trim(std::string_view s, std::string_view set);

// An RFC 9110 section 5.6.2 token character (tchar): the bytes allowed in header names
// and methods.
[[nodiscard]] bool IsTokenChar(char c);

// The system's text for errno value `e` ("Connection refused").
[[nodiscard]] std::string ErrnoText(int e);

}  // namespace kestrelix::base
