#include "base/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/fd.h"

namespace kestrelix::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = UniqueFd(fds[0]);
    w = UniqueFd(fds[1]);
    // One page: a few lines fill it.
    EXPECT_GT(::fcntl(w.get(), F_SETPIPE_SZ, 4096), 0);
  }
  std::string Drain() const {
    std::string out;
    char buf[8192];
    const int fl = ::fcntl(r.get(), F_GETFL);
    ::fcntl(r.get(), F_SETFL, fl | O_NONBLOCK);
    for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    ::fcntl(r.get(), F_SETFL, fl);
    return out;
  }
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(LineWriterTest, ASlowReaderCostsAtMostTheBudget) {
  // The reader frees a little room just before each line's wait would run out: every
  // line goes through late. Together the lines wait no longer than the budget, then take
  // only the room there is at once.
  Pipe p;
  const std::string line(4000, 'y');
  while (WriteBefore(p.w.get(), line, Clock::now()) == line.size()) {
  }  // fill the pipe
  LineWriter w(p.w.get(), 300ms, 500ms);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[4096];
    while (!done) {
      std::this_thread::sleep_for(250ms);
      (void)::read(p.r.get(), buf, sizeof buf);
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) (void)w.Write(line.substr(0, 100) + "\n");
  const auto waited = Clock::now() - start;
  done = true;
  reader.join();
  EXPECT_LT(Millis(waited), 1000);  // 8 lines at up to 300 ms each would be 2.4 s
}

// Descriptors whose reader never reads: a pipe and a stream socket.
TEST(LineWriterTest, ReaderThatNeverReadsCostsOneWaitThenLinesAreDropped) {
  Pipe p;
  LineWriter w(p.w.get(), 150ms, 10s);
  const std::string line(1000, 'x');
  const std::string nl = line + "\n";
  int written = 0;
  const auto start = Clock::now();
  while (w.Write(nl)) ++written;  // bounded: the pipe holds one page
  const auto waited = Clock::now() - start;
  EXPECT_GE(written, 1);
  EXPECT_GE(Millis(waited), 140);
  EXPECT_LT(Millis(waited), 2000);

  // Stalled: the next lines do not wait at all.
  const auto t1 = Clock::now();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(w.Write(nl));
  EXPECT_LT(Millis(Clock::now() - t1), 100);
  EXPECT_EQ(w.TakeDropped(), 51u);
  EXPECT_EQ(w.TakeDropped(), 0u);

  // The reader comes back: lines go through again, each on a line of its own.
  std::string seen = p.Drain();
  EXPECT_TRUE(w.Write("after\n"));
  seen += p.Drain();
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(seen.substr(seen.size() - 7), "\nafter\n");
  for (std::size_t pos = 0, end; pos < seen.size(); pos = end + 1) {
    end = seen.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string l = seen.substr(pos, end - pos);
    EXPECT_TRUE(l == line || l == "after" ||
                (l.size() < line.size() && l.find_first_not_of('x') == std::string::npos))
        << l.size();
  }
  EXPECT_EQ(seen.back(), '\n');
}

TEST(LineWriterTest, WriteWaitingWaitsAgainAfterADrop) {
  Pipe p;
  LineWriter w(p.w.get(), 100ms, 10s);
  const std::string nl(4096, 'y');
  EXPECT_TRUE(w.Write(nl));
  EXPECT_FALSE(w.Write("a\n"));
  const auto start = Clock::now();
  EXPECT_FALSE(w.WriteWaiting("closing\n"));
  EXPECT_GE(Millis(Clock::now() - start), 90);
  p.Drain();
  EXPECT_TRUE(w.WriteWaiting("closing\n"));
  EXPECT_EQ(p.Drain(), "closing\n");
}

TEST(LineWriterTest, GoneReaderOrBadDescriptorDropsAtOnce) {
  signal(SIGPIPE, SIG_IGN);  // as the program does
  struct Case {
    const char* name;
    int (*make)();
    bool owned;  // the descriptor is open and the test must close it
  } cases[] = {
      {"pipe without reader",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe(fds), 0);
         ::close(fds[0]);
         return fds[1];
       },
       true},
      {"socket without peer",
       [] {
         int fds[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
         ::close(fds[1]);
         return fds[0];
       },
       true},
      {"closed descriptor",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe(fds), 0);
         ::close(fds[0]);
         ::close(fds[1]);
         return fds[1];
       },
       false},
  };
  for (const auto& c : cases) {
    const int fd = c.make();
    UniqueFd owner(c.owned ? fd : -1);
    LineWriter w(fd, 2s, 10s);
    const auto start = Clock::now();
    EXPECT_FALSE(w.Write("line\n")) << c.name;
    EXPECT_LT(Millis(Clock::now() - start), 1000) << c.name;
    EXPECT_EQ(w.TakeDropped(), 1u) << c.name;
  }
}

TEST(LineWriterTest, SocketReaderReceivesWholeLines) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  LineWriter w(a.get(), 100ms, 10s);
  EXPECT_TRUE(w.Write("one\n"));
  EXPECT_TRUE(w.Write("two\n"));
  char buf[16] = {};
  EXPECT_EQ(::read(b.get(), buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf), "one\ntwo\n");
}

}  // namespace
}  // namespace kestrelix::base
