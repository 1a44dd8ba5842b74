#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/line_writer.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace kestrelix::base::log {
namespace {

// How long one log line may wait for room on standard error. A reader that is reading
// drains a full 64 KiB pipe in well under this even on a loaded host; a reader that
// stopped reading costs the run this once per stall (LineWriter), after which lines are
// dropped and counted instead of holding every task behind the log lock.
constexpr std::chrono::milliseconds kLineWait{200};
// How long all the lines of a run together may wait: a reader that keeps the pipe nearly
// full (it reads, but slowly) would otherwise cost up to kLineWait per line, for every line.
constexpr std::chrono::milliseconds kLogWaitBudget{2000};

std::mutex g_mu;  // guards g_min, g_sink, g_stderr and serialises writes
Level g_min = Level::kInfo;
std::function<void(std::string_view)> g_sink;
LineWriter g_stderr(STDERR_FILENO, kLineWait, kLogWaitBudget);

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash alone is fine; '"' and '=' and anything non-printable are not.
      if (c != '\\' && (c <= ' ' || c == '=' || c == '"' || c == 0x7F)) return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid || IsSpaceRune(r.r) || !IsPrintRune(r.r)) return true;
    i += r.width;
  }
  return false;
}

}  // namespace

Level ParseLevel(std::string_view word) {
  std::string w(word);
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (w == "debug") return Level::kDebug;
  if (w == "info") return Level::kInfo;
  if (w == "warn") return Level::kWarn;
  if (w == "error") return Level::kError;
  return Level::kInfo;
}

std::string QuoteIfNeeded(std::string_view s) {
  return NeedsQuoting(s) ? Quote(s) : std::string(s);
}

std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "level=";
  line += LevelName(level);
  line += " msg=";
  line += QuoteIfNeeded(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    line += a.is_number ? a.value : QuoteIfNeeded(a.value);
  }
  line += '\n';
  return line;
}

void Setup(Level min) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_min = min;
}

bool Enabled(Level level) {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(level) >= static_cast<int>(g_min);
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = "time=";
  line += FormatRFC3339(std::chrono::system_clock::now(), Fraction::kMillis);
  line += ' ';
  line += FormatRecord(level, msg, attrs);
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    g_stderr.Write(line);
  }
}

void ReportDropped() {
  std::lock_guard<std::mutex> lock(g_mu);
  const std::uint64_t dropped = g_stderr.TakeDropped();
  if (dropped == 0 || g_sink) return;
  std::string line = "time=";
  line += FormatRFC3339(std::chrono::system_clock::now(), Fraction::kMillis);
  line += ' ';
  line += FormatRecord(Level::kError, "标准错误无法写入，已丢弃日志行", {{"count", dropped}});
  g_stderr.WriteWaiting(line);
}

void SetSinkForTest(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace kestrelix::base::log
