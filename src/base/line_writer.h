// Whole lines onto a descriptor the process shares with its host (standard error),
// without ever waiting long for the reader.
//
// A line waits for room at most `wait`; a line that does not fit in that time is
// dropped and counted. After a drop, the following lines take only the room that is
// there at once, until one line goes through whole again: a reader that stopped reading
// costs the run one wait, not one per line, and a reader that reads slowly costs it at most
// the writer's budget in all. The descriptor's file description is left
// as it is (its O_NONBLOCK flag belongs to the host too): lines go out with WriteBefore.
//
// Thread-safety: none; the caller serialises (the logger writes under its lock).
// SIGPIPE must be ignored by the process, or a vanished pipe reader ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kestrelix::base {

class LineWriter {
 public:
  // `budget`: how long all lines together may wait for the reader over the writer's life;
  // once it is spent, lines take only the room there is at once.
  constexpr LineWriter(int fd, std::chrono::milliseconds wait, std::chrono::milliseconds budget)
      : fd_(fd), wait_(wait), budget_(budget) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` (ending in '\n'). Returns false when it was dropped.
  bool Write(std::string_view line);
  // Like Write, but waits the full time even after a drop (the one closing line).
  bool WriteWaiting(std::string_view line);

  // Lines dropped since the last call; the count restarts at zero.
  std::uint64_t TakeDropped();

 private:
  bool WriteWithin(std::string_view line, std::chrono::milliseconds wait);

  const int fd_;
  const std::chrono::milliseconds wait_;
  std::chrono::steady_clock::duration budget_;  // waiting left
  bool stalled_ = false;                        // the last line was dropped
  bool cut_ = false;  // a dropped line left a piece without its '\n' behind
  std::uint64_t dropped_ = 0;
};

}  // namespace kestrelix::base
