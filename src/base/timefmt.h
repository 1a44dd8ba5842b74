// RFC 3339 text of points in time, in the local zone ("Z" when the offset is zero).
#pragma once

#include <chrono>
#include <string>

namespace kestrelix::base {

using SysTime = std::chrono::system_clock::time_point;

enum class Fraction {
  kNone,     // whole seconds: 2026-03-06T10:27:44+08:00
  kMillis,   // exactly three digits: 2026-03-06T10:27:44.123+08:00
  kTrimmed,  // up to nine digits, trailing zeros dropped, none at zero
};

std::string FormatRFC3339(SysTime t, Fraction fraction);

}  // namespace kestrelix::base
