// The quoted form of a text: how the product's messages and log values show a text in
// double quotes.
#pragma once

#include <string>
#include <string_view>

namespace kestrelix::base {

// `s` in double quotes with backslash escapes: printable runes as they are (Chinese
// included), \" \\ \a \b \f \n \r \t \v, \xNN for other ASCII controls and for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable runes.
std::string Quote(std::string_view s);

}  // namespace kestrelix::base
