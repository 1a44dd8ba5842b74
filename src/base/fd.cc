#include "base/fd.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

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

namespace {

// For a pipe or a terminal: a second open file description of the same file, opened
// non-blocking through /proc/self/fd, so that no write of ours ever sleeps in the kernel
// (the original description's flags belong to the host and stay as they are). Poll alone
// is not enough there: a terminal reports room for one byte and then blocks a longer
// write until it drains. -1 where /proc is missing or no descriptor was left.
int OpenNonBlockingTwin(int fd) {
  return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// The twin of a standard descriptor, opened once and kept for the life of the process
// (the log and the documents write there all the time, also when descriptors run out).
// Other descriptors get a twin of their own for each write; `owned` then holds it.
int NonBlockingTwin(int fd, UniqueFd* owned) {
  if (fd < 0) return -1;
  if (fd > 2) {
    *owned = UniqueFd(OpenNonBlockingTwin(fd));
    return owned->get();
  }
  static std::mutex mu;
  static int twins[3] = {-2, -2, -2};  // -2: not opened yet
  std::lock_guard<std::mutex> lock(mu);
  if (twins[fd] == -2) twins[fd] = OpenNonBlockingTwin(fd);
  return twins[fd];
}

// Pipes and terminals are written through a twin.
bool WantsTwin(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

}  // namespace

void OpenStandardTwins() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    UniqueFd unused;  // standard descriptors' twins are kept, never owned here
    if (WantsTwin(fd)) NonBlockingTwin(fd, &unused);
  }
}

std::size_t WriteBefore(int fd, std::string_view data,
                        std::chrono::steady_clock::time_point deadline) {
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  const bool socket = stated && S_ISSOCK(st.st_mode);
  int out = fd;
  UniqueFd owned;
  if (WantsTwin(fd)) {
    if (const int twin = NonBlockingTwin(fd, &owned); twin >= 0) out = twin;
  }
  std::size_t written = 0;
  // Bounded by the deadline: every turn either writes bytes or waits in poll(2) for what
  // is left of it; EINTR and EAGAIN turns recompute the remaining time.
  while (written < data.size()) {
    pollfd p{out, POLLOUT, 0};
    const int ready = ::poll(&p, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) break;  // no room in time, or POLLERR/NVAL
    const std::string_view rest = data.substr(written);
    ssize_t n = -1;
    if (socket) {
      n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      // Pieces of at most PIPE_BUF: on a pipe each reaches the reader whole or not at all,
      // and on the original (blocking) description it fits in the room poll saw.
      n = ::write(out, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
    }
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A terminal reports room it then refuses; wait a little instead of spinning.
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::poll(nullptr, 0, std::min(10, MillisUntil(deadline)));
      continue;
    }
    break;  // EPIPE, EBADF, EIO, ...: nothing more can be written
  }
  return written;
}

}  // namespace kestrelix::base
