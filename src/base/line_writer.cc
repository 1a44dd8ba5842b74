#include "base/line_writer.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace kestrelix::base {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up, for poll(2).
int MillisUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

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
  const auto deadline = Clock::now() + wait;
  std::size_t written = 0;
  // Bounded by the deadline: every turn either writes bytes or waits in poll(2) for
  // what is left of it; EINTR turns recompute the remaining time.
  while (written < line.size()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) break;  // no room in time, or POLLERR/NVAL
    const std::string_view rest = line.substr(written);
    ssize_t n = -1;
    if (isSocket_ != 0) {
      n = ::send(fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        isSocket_ = 0;
        continue;
      }
      isSocket_ = 1;
    } else {
      // poll reported room for at least one pipe buffer; a piece no larger than
      // PIPE_BUF fits in it without blocking.
      n = ::write(fd_, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
    }
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;  // EPIPE, EBADF, EIO, ...: the line cannot be written
  }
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
