#include "cli/flags.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace kestrelix::cli {
namespace {

enum class Kind { kString, kSwitch, kInt };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // as shown after "(default ...)"; empty means no suffix
  std::string Options::*text;    // kString: the field it sets
  bool Options::*on;             // kSwitch: the field it sets
};

// Alphabetical, the order of the usage listing. The only integer flag is `timeout`.
constexpr std::array<FlagDef, 8> kFlags{{
    {"log-level", Kind::kString, "日志级别 (debug|info|warn|error)", "error", &Options::logLevel,
     nullptr},
    {"no-geolocation", Kind::kSwitch, "禁用IP地理位置查询", "", nullptr, &Options::noGeoLocation},
    {"no-nat-check", Kind::kSwitch, "禁用NAT类型检测", "", nullptr, &Options::noNATCheck},
    {"no-upnp", Kind::kSwitch, "禁用UPnP网关发现", "", nullptr, &Options::noUPnP},
    {"output", Kind::kString, "将最终结果写入文件(原子替换)", "", &Options::output, nullptr},
    {"output-format", Kind::kString, "输出格式 (json|yaml)", "json", &Options::outputFormat,
     nullptr},
    {"timeout", Kind::kInt, "执行超时时间(秒)", "300", nullptr, nullptr},
    {"version", Kind::kSwitch, "显示版本信息", "", nullptr, &Options::version},
}};

const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The parse failures a value can have, with the wording of the usual number parsers.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit): "1_000",
// "0x_1f" are fine, "_1", "1__0", "1_" are not. `s` carries no sign.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Takes a base prefix off `s` (not empty): "0b", "0o" or "0x" before at least one more
// character, or a bare leading "0"; returns the base.
unsigned TakeBase(std::string_view& s) {
  if (s[0] != '0') return 10;
  const char p = s.size() >= 3 ? Lower(s[1]) : '\0';
  if (p == 'b' || p == 'o' || p == 'x') {
    s.remove_prefix(2);
    return p == 'b' ? 2 : p == 'o' ? 8 : 16;
  }
  s.remove_prefix(1);
  return 8;
}

// The value of the digits `s` in `base`, underscores skipped but noted.
struct Digits {
  std::uint64_t n = 0;
  bool underscores = false;
  std::string_view err;  // empty on success
};

Digits ReadDigits(std::string_view s, unsigned base) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;  // n >= cutoff: n * base overflows
  Digits out;
  for (char ch : s) {
    const char c = Lower(ch);
    unsigned d;
    if (c == '_') {
      out.underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return {0, false, kParseError};
    }
    if (d >= base) return {0, false, kParseError};
    // An overflow is reported even if a bad character follows.
    if (out.n >= cutoff || out.n * base + d < out.n * base) return {0, false, kRangeError};
    out.n = out.n * base + d;
  }
  return out;
}

// An integer in the syntax of integer literals: optional sign, then decimal, 0x/0X hex,
// 0o/0O or a bare leading 0 octal, 0b/0B binary, underscores between digits. On failure
// returns the failure's wording.
struct IntParse {
  std::int64_t value = 0;
  std::string_view err;  // empty on success
};

IntParse ParseInt(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, kParseError};
  const std::string_view digitsWithPrefix = s;
  const unsigned base = TakeBase(s);
  const Digits digits = ReadDigits(s, base);
  if (!digits.err.empty()) return {0, digits.err};
  if (digits.underscores && !UnderscoresOK(digitsWithPrefix)) return {0, kParseError};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if ((!neg && digits.n >= kLimit) || (neg && digits.n > kLimit)) return {0, kRangeError};
  return {neg ? static_cast<std::int64_t>(0 - digits.n) : static_cast<std::int64_t>(digits.n), {}};
}

// Stores a value for flag `def`. Returns the failure's wording, empty on success.
std::string_view SetValue(Options& o, const FlagDef& def, std::string_view value) {
  switch (def.kind) {
    case Kind::kSwitch: {
      const std::optional<bool> b = ParseBool(value);
      if (!b) return kParseError;
      o.*def.on = *b;
      return {};
    }
    case Kind::kInt: {
      const IntParse p = ParseInt(value);
      if (p.err.empty()) o.timeout = p.value;
      return p.err;
    }
    case Kind::kString:
      o.*def.text = std::string(value);
      return {};
  }
  return {};
}

// One flag argument without its dashes: "name" or "name=value".
struct FlagArg {
  std::string_view name;
  std::optional<std::string_view> value;  // none without "="
};

FlagArg SplitFlagArg(std::string_view body) {
  const std::size_t eq = body.find('=');
  if (eq == std::string_view::npos) return {body, std::nullopt};
  return {body.substr(0, eq), body.substr(eq + 1)};
}

// Sets flag `def` from `flag`, whose value a flag that takes one already has. Returns the
// error message, empty on success.
std::string Apply(Options& o, const FlagDef& def, const FlagArg& flag) {
  if (def.kind == Kind::kSwitch) {
    // A switch alone means true; a following "false" is not consumed.
    const std::string_view value = flag.value.value_or("true");
    const std::string_view err = SetValue(o, def, value);
    if (err.empty()) return {};
    return "invalid boolean value " + base::Quote(value) + " for -" + std::string(flag.name) +
           ": " + std::string(err);
  }
  const std::string_view err = SetValue(o, def, *flag.value);
  if (err.empty()) return {};
  return "invalid value " + base::Quote(*flag.value) + " for flag -" + std::string(flag.name) +
         ": " + std::string(err);
}

// A flag error: the message, then the usage listing.
ParseResult Failed(std::string_view program, std::string message) {
  return {ParseOutcome::kError, {}, std::move(message) + "\n" + Usage(program)};
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += f.help;
    if (!f.defaultText.empty()) {
      out += " (default ";
      out += f.kind == Kind::kString ? base::Quote(f.defaultText) : std::string(f.defaultText);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

ParseResult ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  ParseResult res;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // The first non-flag ends the flags; so does "--", which is consumed.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    const std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Failed(program, "bad flag syntax: " + arg);
    }
    ++i;
    FlagArg flag = SplitFlagArg(body);
    const FlagDef* def = FindFlag(flag.name);
    if (def == nullptr) {
      if (flag.name == "help" || flag.name == "h") return {ParseOutcome::kHelp, {}, Usage(program)};
      return Failed(program, "flag provided but not defined: -" + std::string(flag.name));
    }
    if (def->kind != Kind::kSwitch && !flag.value) {
      if (i == args.size()) {
        return Failed(program, "flag needs an argument: -" + std::string(flag.name));
      }
      flag.value = args[i++];  // taken whatever it looks like, "-5" and "-x" included
    }
    if (std::string message = Apply(res.options, *def, flag); !message.empty()) {
      return Failed(program, std::move(message));
    }
  }
  return res;
}

}  // namespace kestrelix::cli
