#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kestrelix::base {
namespace {

// The reader made the pipe non-blocking and reads slowly: every write is short or
// refused with EAGAIN, and the whole text still arrives, in order.
TEST(WriteFullyTest, ShortWritesAndAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  ASSERT_GT(::fcntl(w.get(), F_SETPIPE_SZ, 4096), 0);
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    while (got.size() < text.size()) {
      const ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n < 0) std::this_thread::yield();
    }
  });
  EXPECT_TRUE(WriteFully(w.get(), text));
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(WriteFullyTest, ReaderGoneOrDescriptorClosedIsAFailure) {
  signal(SIGPIPE, SIG_IGN);  // as the program does
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  UniqueFd w(fds[1]);
  EXPECT_FALSE(WriteFully(w.get(), "document"));  // EPIPE
  const int closed = w.get();
  w.Reset();
  EXPECT_FALSE(WriteFully(closed, "document"));  // EBADF
  EXPECT_TRUE(WriteFully(closed, ""));           // nothing to deliver
}

}  // namespace
}  // namespace kestrelix::base

namespace kestrelix::base {
namespace {

TEST(WriteBeforeTest, ATerminalNobodyReadsHoldsNoWritePastTheDeadline) {
  // Standard output on a pseudo-terminal whose master is never read: poll reports room
  // for a byte, a blocking write of more would sleep until the terminal drains. In a
  // child, so the child's standard output can be the terminal.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (dup2(slave, STDOUT_FILENO) < 0) _exit(3);
    const std::string text(1 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = WriteBefore(STDOUT_FILENO, text, start + std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    _exit(n < text.size() && took < std::chrono::seconds(3) ? 0 : 1);
  }
  int status = 0;
  // A child stuck in write(2) would hang the test: wait at most 10 s, then end it.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the write was still blocked after 10 s";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(master);
  close(slave);
}

}  // namespace
}  // namespace kestrelix::base
