/*
 * Checks the command line parser by feeding it literal argument lists and comparing the outcome,
 * the options and the diagnostics it returns. The usage listing is pinned once against a literal;
 * the error and help tests then build their expected text from Usage itself, so a change of
 * wording there shows up in a single test. Larger groups of inputs sit in tables whose rows are
 * parsed afresh, so no row depends on an earlier one. Options are compared only after the outcome
 * is known to be kOk, since a failed or help parse returns default options.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelix::cli {
namespace {

using Args = std::vector<std::string>;

// Written out in full rather than derived from the flag table, so an edit to a name, a help text,
// a default or the order must be repeated here. A text default appears in quotes and the integer
// one bare; a switch has neither a type word nor a default. Each help line starts with four spaces
// and a tab.
constexpr char kUsage[] =
    "Usage of /usr/bin/kestrelix:\n"
    "  -log-level string\n"
    "    \t日志级别 (debug|info|warn|error) (default \"error\")\n"
    "  -no-geolocation\n"
    "    \t禁用IP地理位置查询\n"
    "  -no-nat-check\n"
    "    \t禁用NAT类型检测\n"
    "  -no-upnp\n"
    "    \t禁用UPnP网关发现\n"
    "  -output string\n"
    "    \t将最终结果写入文件(原子替换)\n"
    "  -output-format string\n"
    "    \t输出格式 (json|yaml) (default \"json\")\n"
    "  -timeout int\n"
    "    \t执行超时时间(秒) (default 300)\n"
    "  -version\n"
    "    \t显示版本信息\n";

TEST(UsageTest, ListingIsExact) { EXPECT_EQ(Usage("/usr/bin/kestrelix"), kUsage); }

// These values come from the member initialisers of Options, while the listing prints defaults
// held as text in the flag table. Nothing ties the two together, so a changed default must be made
// in both places.
TEST(ParseFlagsTest, NoArgumentsGiveDefaults) {
  const ParseResult r = ParseFlags("kx", {});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk);
  EXPECT_EQ(r.options.outputFormat, "json");
  EXPECT_EQ(r.options.logLevel, "error");
  EXPECT_FALSE(r.options.noNATCheck);
  EXPECT_FALSE(r.options.noUPnP);
  EXPECT_FALSE(r.options.noGeoLocation);
  EXPECT_EQ(r.options.timeout, 300);
  EXPECT_FALSE(r.options.version);
  EXPECT_EQ(r.diagnostics, "");
}

// Mixes the accepted spellings on purpose: one dash and two, a value after "=" and in the next
// argument, a switch alone and with a word. -output is left to its own test below.
TEST(ParseFlagsTest, AllFlagsSetTogether) {
  const ParseResult r =
      ParseFlags("kx", {"-output-format", "yaml", "--log-level=debug", "-no-nat-check", "--no-upnp",
                        "-no-geolocation=1", "-timeout=60", "-version=T"});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk) << r.diagnostics;
  EXPECT_EQ(r.options.outputFormat, "yaml");
  EXPECT_EQ(r.options.logLevel, "debug");
  EXPECT_TRUE(r.options.noNATCheck);
  EXPECT_TRUE(r.options.noUPnP);
  EXPECT_TRUE(r.options.noGeoLocation);
  EXPECT_EQ(r.options.timeout, 60);
  EXPECT_TRUE(r.options.version);
}

// Where parsing stops, how values are taken, and which occurrence wins.
TEST(ParseFlagsTest, ValuesAndStopping) {
  // One field for each kind of flag: text, integer and switch. A row states all three, so a flag
  // that should have been left alone is checked to still hold its default.
  struct Case {
    Args args;
    std::string outputFormat;
    std::int64_t timeout;
    bool noUPnP;
  };
  // The parser stores text values unchecked, which is why "compact" is accepted although the help
  // names only json and yaml.
  const Case cases[] = {
      {{"-output-format", "compact"}, "compact", 300, false},
      {{"-output-format=a=b"}, "a=b", 300, false},               // split at the first '='
      {{"-output-format="}, "", 300, false},                     // empty value is a value
      {{"-output-format", "-no-upnp"}, "-no-upnp", 300, false},  // next arg taken as is
      {{"-timeout", "-5"}, "json", -5, false},
      {{"-timeout=1", "-timeout", "2"}, "json", 2, false},  // last wins
      {{"-no-upnp", "false"}, "json", 300, true},           // "false" is a non-flag: stops parsing
      {{"-no-upnp=false"}, "json", 300, false},
      {{"-no-upnp", "-no-upnp=f"}, "json", 300, false},
      {{"stray", "-no-upnp"}, "json", 300, false},  // first non-flag stops
      {{"-", "-no-upnp"}, "json", 300, false},      // a lone dash is a non-flag
      {{"--", "-no-upnp"}, "json", 300, false},     // "--" ends the flags
      {{"-no-upnp", "--", "-bogus"}, "json", 300, true},
      {{"-timeout", "7", "x", "-bogus", "-timeout=bad"}, "json", 7, false},
      {{"", "-no-upnp"}, "json", 300, false},  // an empty argument is a non-flag
  };
  for (const Case& c : cases) {
    const ParseResult r = ParseFlags("kx", c.args);
    // Names the failing row in the report. An ASSERT leaves the whole test, so rows after a wrong
    // outcome are not run.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(r.outcome, ParseOutcome::kOk) << r.diagnostics;
    EXPECT_EQ(r.options.outputFormat, c.outputFormat);
    EXPECT_EQ(r.options.timeout, c.timeout);
    EXPECT_EQ(r.options.noUPnP, c.noUPnP);
  }
}

// -output and -output-format are two flags: neither name is a prefix match of the other.
TEST(ParseFlagsTest, OutputFile) {
  const ParseResult r = ParseFlags("kx", {"-output=/run/kx/doc.json", "-output-format", "yaml"});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk) << r.diagnostics;
  EXPECT_EQ(r.options.output, "/run/kx/doc.json");
  EXPECT_EQ(r.options.outputFormat, "yaml");
  EXPECT_EQ(ParseFlags("kx", {}).options.output, "");
}

TEST(ParseFlagsTest, SwitchWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    const ParseResult r = ParseFlags("kx", {std::string("-version=") + w});
    ASSERT_EQ(r.outcome, ParseOutcome::kOk) << w;
    EXPECT_TRUE(r.options.version) << w;
  }
  // The bare -version first turns the switch on. Since false is also the default, a word that was
  // accepted but not stored would otherwise go unnoticed.
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    const ParseResult r = ParseFlags("kx", {"-version", std::string("-version=") + w});
    ASSERT_EQ(r.outcome, ParseOutcome::kOk) << w;
    EXPECT_FALSE(r.options.version) << w;
  }
}

// Integer syntax of the timeout: sign, base prefixes, a leading 0 for octal, underscores
// between digits, and the int64 range.
TEST(ParseFlagsTest, TimeoutNumbers) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // "017" drops its leading 0 and reads 1*8+7 = 15. "0_7" is checked for underscores with that 0
  // still in place, so the underscore has a digit on both sides. The magnitude 2^63 is accepted
  // only with a minus sign, which gives INT64_MIN.
  const Case cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : cases) {
    // Passed as an argument of its own, so a text such as "-42" also shows that a waiting flag
    // takes what follows despite the dash.
    const ParseResult r = ParseFlags("kx", {"-timeout", c.text});
    ASSERT_EQ(r.outcome, ParseOutcome::kOk) << c.text << ": " << r.diagnostics;
    EXPECT_EQ(r.options.timeout, c.want) << c.text;
  }
}

// Every error text; the diagnostics are the message, a line feed and the usage listing.
TEST(ParseFlagsTest, ErrorTexts) {
  struct Case {
    Args args;
    std::string message;
  };
  // Names are reported with one dash however many were typed. "0x" has no digit after its prefix,
  // so it is read as octal and fails at the x. 2^63 fits the unsigned accumulator and is refused
  // by the signed limit, whereas the long run of nines overflows at its twentieth digit, before
  // the x is seen.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Timeout=1"}, "flag provided but not defined: -Timeout"},
      {{"-timeout"}, "flag needs an argument: -timeout"},
      {{"-no-upnp", "--log-level"}, "flag needs an argument: -log-level"},
      {{"-output-format"}, "flag needs an argument: -output-format"},
      {{"-output"}, "flag needs an argument: -output"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-no-upnp=yes"}, "invalid boolean value \"yes\" for -no-upnp: parse error"},
      {{"--version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-no-nat-check=\"1\""},
       "invalid boolean value \"\\\"1\\\"\" for -no-nat-check: parse error"},
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"-timeout", "-"}, "invalid value \"-\" for flag -timeout: parse error"},
      {{"-timeout", "1.5"}, "invalid value \"1.5\" for flag -timeout: parse error"},
      {{"-timeout", " 1"}, "invalid value \" 1\" for flag -timeout: parse error"},
      {{"-timeout", "08"}, "invalid value \"08\" for flag -timeout: parse error"},
      {{"-timeout", "0x"}, "invalid value \"0x\" for flag -timeout: parse error"},
      {{"-timeout", "0b2"}, "invalid value \"0b2\" for flag -timeout: parse error"},
      {{"-timeout", "1__0"}, "invalid value \"1__0\" for flag -timeout: parse error"},
      {{"-timeout", "_1"}, "invalid value \"_1\" for flag -timeout: parse error"},
      {{"-timeout", "1_"}, "invalid value \"1_\" for flag -timeout: parse error"},
      {{"-timeout", "+-1"}, "invalid value \"+-1\" for flag -timeout: parse error"},
      {{"-timeout", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -timeout: value out of range"},
      {{"-timeout", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -timeout: value out of range"},
      {{"-timeout", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -timeout: value out of range"},
      {{"-timeout", "0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -timeout: value out of range"},
      // The overflow is what is reported, not a bad character or underscore after it.
      {{"-timeout", "99999999999999999999999x_"},
       "invalid value \"99999999999999999999999x_\" for flag -timeout: value out of range"},
      {{"-timeout", "秒\n\x01\xff"},
       "invalid value \"秒\\n\\x01\\xff\" for flag -timeout: parse error"},
      // The first error ends parsing; later arguments are not looked at.
      {{"-bogus", "-timeout=x"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    const ParseResult r = ParseFlags("kx", c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.outcome, ParseOutcome::kError);
    // Compares the whole text, so anything extra before, between or after the two parts fails as
    // well.
    EXPECT_EQ(r.diagnostics, c.message + "\n" + Usage("kx"));
  }
}

TEST(ParseFlagsTest, HelpGivesUsageOnly) {
  // Help is recognised by name once the table lookup finds nothing, so the value in "--h=x" is
  // ignored. In the last list parsing returns at -help and never meets -bogus.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h=x"},
                           Args{"-no-upnp", "-help", "-bogus"}}) {
    const ParseResult r = ParseFlags("./kestrelix", args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(r.outcome, ParseOutcome::kHelp);
    EXPECT_EQ(r.diagnostics, Usage("./kestrelix"));
  }
  // A help request after an error is never reached.
  EXPECT_EQ(ParseFlags("kx", {"-bogus", "-h"}).outcome, ParseOutcome::kError);
}

}  // namespace
}  // namespace kestrelix::cli
