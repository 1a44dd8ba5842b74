#include "base/fd.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrelix::base {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StandardDescriptors HoldStandardDescriptors() {
  StandardDescriptors closed;
  bool* flags[] = {&closed.stdinClosed, &closed.stdoutClosed, &closed.stderrClosed};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    *flags[fd] = true;
    // open(2) returns the lowest free descriptor: with the lower ones open (or held
    // by an earlier turn of this loop) that is `fd` itself.
    int held = ::open("/dev/null", O_RDWR);
    // Without /dev/null (a bare chroot or container), an unconnected datagram socket
    // holds the place: writes to it fail, which callers count as "not delivered".
    if (held < 0) held = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  return closed;
}

bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // As long as a blocking write would wait: the reader decides.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // n == 0 or a hard error
  }
  return true;
}

namespace {

// Milliseconds left until `deadline`, rounded up, for poll(2).
int MillisUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

std::size_t WriteBefore(int fd, std::string_view data,
                        std::chrono::steady_clock::time_point deadline) {
  std::size_t written = 0;
  bool socket = true;  // until send(2) says otherwise
  // Bounded by the deadline: every turn either writes bytes or waits in poll(2) for what
  // is left of it; EINTR turns recompute the remaining time.
  while (written < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) break;  // no room in time, or POLLERR/NVAL
    const std::string_view rest = data.substr(written);
    ssize_t n = -1;
    if (socket) {
      n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      // poll reported room for at least one pipe buffer; a piece no larger than PIPE_BUF
      // fits in it without blocking.
      n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
    }
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;  // EPIPE, EBADF, EIO, ...: nothing more can be written
  }
  return written;
}

}  // namespace kestrelix::base
