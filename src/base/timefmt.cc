/*
 * Splits the time into whole seconds and nanoseconds, lets localtime_r turn the seconds into local
 * calendar fields, then appends the fraction and the zone offset.
 */
#include "base/timefmt.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace kestrelix::base {

std::string FormatRFC3339(SysTime t, Fraction fraction) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns_total / 1000000000LL;
  long long ns = ns_total % 1000000000LL;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives secs 0, ns
  // -1000000, which becomes secs -1, ns 999000000.
  if (ns < 0) {
    ns += 1000000000LL;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction == Fraction::kMillis) {
    // Cut, not rounded: 999999999 ns gives ".999".
    n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000LL);
    out.append(buf, static_cast<size_t>(n));
  } else if (fraction == Fraction::kTrimmed && ns != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    // ns is not zero here, so the trimming stops at a digit before it reaches the point.
    std::string frac(buf, static_cast<size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // Offset -12600 s: 210 minutes, printed as "-03:30".
    const long a = std::labs(off) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 60, a % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kestrelix::base
