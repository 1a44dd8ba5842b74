// The process-wide logger: key=value text lines on standard error.
//
// Each record is one line, written whole with a single write:
//   time=2026-03-06T10:27:44.123+08:00 level=INFO msg=自动发现网络接口完成 count=2
// Messages, keys and text values are written bare unless they need quoting (empty, a
// space, '=', '"', a control or non-printable character, a non-ASCII space, invalid
// UTF-8); quoted texts use backslash escapes. Integers are decimal, errors their text.
//
// Thread-safety: every function is safe for concurrent access; lines never mix.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace kestrelix::base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The level word of a log-level flag value: lower-cased, then debug/info/warn/error;
// any other word (the empty one included) gives kInfo.
Level ParseLevel(std::string_view word);

// One key=value attribute. Text values may need quoting; integers never do.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string_view k, I v) : key(k), value(std::to_string(v)), is_number(true) {}

  std::string key;
  std::string value;
  bool is_number = false;
};

// Installs the handler: minimum level `min`, output to standard error. Until then the
// minimum level is kInfo. When JOURNAL_STREAM names standard error's device and inode
// (sd-daemon(3): systemd connected it to the journal), every line starts with its syslog
// priority: "<3>" ERROR, "<4>" WARN, "<6>" INFO, "<7>" DEBUG; otherwise lines are unchanged.
void Setup(Level min);
// Whether a JOURNAL_STREAM value ("DEV:INODE", decimal) names the file `dev`/`ino`.
bool NamesStream(std::string_view journalStream, std::uint64_t dev, std::uint64_t ino);
bool Enabled(Level level);

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// A line that finds no room on standard error within a short fixed time is dropped
// and counted. ReportDropped writes the count as one ERROR line (key "count") when
// lines were dropped and standard error takes it now; call it once, at the end of the
// run. Whatever level was chosen, the line is written: the dropped lines were at or
// above it.
void ReportDropped();

// The line (without time) as the handler formats it, for tests:
// "level=INFO msg=... k=v\n".
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
// A text as it appears in a line: bare, or quoted with escapes.
std::string QuoteIfNeeded(std::string_view s);

// Tests: send whole lines to `sink` instead of standard error (nullptr restores it).
void SetSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace kestrelix::base::log
