/*
 * Formats one fixed instant in several zones and fraction modes. The zone comes from the TZ
 * variable, which the fixture saves before each test and restores afterwards.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace kestrelix::base {
namespace {

class TimeFmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied, because a later setenv may invalidate the pointer from getenv.
    if (tz) saved_ = tz, had_ = true;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself; tzset makes the new zone take effect.
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

SysTime At(long long secs, long long nanos) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

TEST_F(TimeFmtTest, Forms) {
  Zone("UTC0");
  // 2026-03-06T02:27:44Z
  const long long t = 1772764064;
  EXPECT_EQ(FormatRFC3339(At(t, 0), Fraction::kTrimmed), "2026-03-06T02:27:44Z");
  EXPECT_EQ(FormatRFC3339(At(t, 120000000), Fraction::kTrimmed), "2026-03-06T02:27:44.12Z");
  EXPECT_EQ(FormatRFC3339(At(t, 123456789), Fraction::kTrimmed), "2026-03-06T02:27:44.123456789Z");
  EXPECT_EQ(FormatRFC3339(At(t, 5000000), Fraction::kMillis), "2026-03-06T02:27:44.005Z");
  EXPECT_EQ(FormatRFC3339(At(t, 999999999), Fraction::kNone), "2026-03-06T02:27:44Z");
  // POSIX TZ offsets count westward, so "CST-8" is eight hours ahead of UTC.
  Zone("CST-8");
  EXPECT_EQ(FormatRFC3339(At(t, 0), Fraction::kNone), "2026-03-06T10:27:44+08:00");
  // Behind UTC by 3:30, which also moves the date back a day.
  Zone("NST+3:30");
  EXPECT_EQ(FormatRFC3339(At(t, 0), Fraction::kMillis), "2026-03-05T22:57:44.000-03:30");
}

}  // namespace
}  // namespace kestrelix::base
