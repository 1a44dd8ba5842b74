#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
bool g_journal = false;  // standard error is the journal's stream: lines carry "<N>"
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

// The syslog priority journald reads from a line's "<N>" prefix (sd-daemon(3)).
const char* PriorityPrefix(Level l) {
  switch (l) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<6>";
}

// "time=... " with the prefix when standard error is the journal. Caller holds g_mu.
std::string LineStart(Level level) {
  std::string line = g_journal ? PriorityPrefix(level) : "";
  line += "time=";
  line += FormatRFC3339(std::chrono::system_clock::now(), Fraction::kMillis);
  line += ' ';
  return line;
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

bool NamesStream(std::string_view journalStream, std::uint64_t dev, std::uint64_t ino) {
  // "DEV:INODE", both decimal; anything else names no stream.
  const std::size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view s, std::uint64_t& out) {
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, out);
    return !s.empty() && r.ec == std::errc() && r.ptr == end;
  };
  std::uint64_t d = 0;
  std::uint64_t i = 0;
  return number(journalStream.substr(0, colon), d) && number(journalStream.substr(colon + 1), i) &&
         d == dev && i == ino;
}

void Setup(Level min) {
  // JOURNAL_STREAM is inherited by children whose standard error was redirected elsewhere:
  // only the stream it names is the journal's.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  const bool journal = stream != nullptr && fstat(STDERR_FILENO, &st) == 0 &&
                       NamesStream(stream, st.st_dev, st.st_ino);
  std::lock_guard<std::mutex> lock(g_mu);
  g_min = min;
  g_journal = journal;
}

bool Enabled(Level level) {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(level) >= static_cast<int>(g_min);
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  const std::string record = FormatRecord(level, msg, attrs);
  std::lock_guard<std::mutex> lock(g_mu);
  std::string line = LineStart(level);
  line += record;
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
  std::string line = LineStart(Level::kError);
  line += FormatRecord(Level::kError, "标准错误无法写入，已丢弃日志行", {{"count", dropped}});
  g_stderr.WriteWaiting(line);
}

void SetSinkForTest(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace kestrelix::base::log
