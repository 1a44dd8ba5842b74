#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
  // A pseudo-terminal whose master is never read: poll reports room for a byte, and a
  // blocking write of more would sleep until the terminal drains. The write runs on a
  // thread so that a regression fails the test instead of hanging it.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string text(1 << 20, 'x');
  std::atomic<bool> done{false};
  std::size_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    written = WriteBefore(slave, text, start + std::chrono::milliseconds(300));
    done = true;
  });
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool returned = done;
  if (!returned) {
    // Unblock the stuck write so the thread can be joined: drain the terminal until then.
    char buf[4096];
    while (!done) (void)::read(master, buf, sizeof buf);
  }
  writer.join();
  EXPECT_TRUE(returned) << "the write was still blocked after 10 s";
  EXPECT_LT(written, text.size());
  close(master);
  close(slave);
}

}  // namespace
}  // namespace kestrelix::base
