// File descriptor plumbing: ownership, the standard descriptors, whole writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

namespace kestrelix::base {

// Owns one descriptor and closes it on destruction. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// Which of the descriptors 0, 1 and 2 were closed when HoldStandardDescriptors ran.
struct StandardDescriptors {
  bool stdinClosed = false;
  bool stdoutClosed = false;
  bool stderrClosed = false;
};

// Puts /dev/null on every closed standard descriptor, so that no descriptor the run
// opens later (a signalfd, a socket) takes the place of standard output or standard
// error and receives the document or log lines. Call first thing in main, before any
// other descriptor is opened. A descriptor that cannot be held stays closed; writes to
// it then fail with EBADF, which callers treat as "not delivered".
StandardDescriptors HoldStandardDescriptors();

// Writes all of `data` to `fd`, retrying short writes and EINTR; on a descriptor the
// reader made non-blocking it waits for room as a blocking write would. Returns false
// when the text could not be written whole (EPIPE, EBADF, EIO, ...). The caller must
// ignore SIGPIPE, or a vanished reader ends the process instead.
[[nodiscard]] bool WriteFully(int fd, std::string_view data);

// Writes as much of `data` to `fd` as goes out before `deadline` and returns how many bytes
// did; never waits past the deadline and leaves the file description's flags alone (it
// belongs to the host too). Sockets are written with MSG_DONTWAIT; pipes and terminals
// that are standard descriptors through a non-blocking second description of the same
// file (/proc/self/fd), in pieces of at most PIPE_BUF bytes after poll(2) reported room:
// a text of at most PIPE_BUF bytes reaches a pipe whole or not at all. Stops early at a
// hard error (EPIPE, EBADF, EIO, ...). The caller must ignore SIGPIPE.
[[nodiscard]] std::size_t WriteBefore(int fd, std::string_view data,
                                      std::chrono::steady_clock::time_point deadline);

// Opens now the second descriptions WriteBefore uses for standard output and standard
// error, while /proc is still reachable: a process that later gives up its view of the
// file system (or its user) keeps writing without ever blocking. Idempotent.
void OpenStandardTwins();

}  // namespace kestrelix::base
