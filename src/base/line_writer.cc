#include "base/line_writer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/fd.h"

namespace kestrelix::base {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool LineWriter::Write(std::string_view line) {
  return WriteWithin(line, stalled_ ? std::chrono::milliseconds(0) : wait_);
}

bool LineWriter::WriteWaiting(std::string_view line) { return WriteWithin(line, wait_); }

std::uint64_t LineWriter::TakeDropped() { return std::exchange(dropped_, 0); }

bool LineWriter::WriteWithin(std::string_view line, std::chrono::milliseconds wait) {
  // A piece of an earlier line is on the descriptor without its end: end it first, so
  // this line starts on a line of its own.
  std::string ended;
  const std::size_t prefix = cut_ ? 1 : 0;
  if (cut_) {
    ended.reserve(line.size() + 1);
    ended = "\n";
    ended += line;
    line = ended;
  }
  const auto start = Clock::now();
  const std::size_t written =
      WriteBefore(fd_, line, start + std::min<Clock::duration>(wait, budget_));
  budget_ = std::max<Clock::duration>(Clock::duration::zero(), budget_ - (Clock::now() - start));
  if (written == line.size()) {
    stalled_ = false;
    cut_ = false;
    return true;
  }
  if (written > 0) cut_ = written > prefix;  // a piece of this line is out
  stalled_ = true;
  ++dropped_;
  return false;
}

}  // namespace kestrelix::base
