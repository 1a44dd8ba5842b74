#include "cli/output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kestrelix::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` in a child whose standard output is a pipe nobody reads; the child's exit
// status is what `body` returns.
int WithUnreadStdout(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    int p[2];
    if (pipe(p) != 0 || dup2(p[1], STDOUT_FILENO) < 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(OutputTest, AFloodOfStatusRequestsCostsOneWait) {
  // A reader that stopped reading and an agent that keeps asking for the status: the
  // pipe fills, one request waits, the rest are dropped at once.
  const int rc = WithUnreadStdout([] {
    utils::ProbeResult status;
    status.Status = "running";
    status.Message = "插件正在运行";
    status.Timestamp = std::chrono::system_clock::now();
    int delivered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 2000; ++i) delivered += outputResult(status, "json") ? 1 : 0;
    const auto took = Clock::now() - start;
    if (delivered == 0 || delivered == 2000) return 1;  // the pipe holds some, not all
    return took < std::chrono::seconds(3) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

// What the child writes on standard output: a status document and a final one, each ended
// with a line feed only where standard output is the journal's stream.
std::string Written(bool lineFeed) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(p[1], STDOUT_FILENO) < 0) _exit(100);
    EndDocumentsWithLineFeed(lineFeed);
    utils::ProbeResult status;
    status.Status = "running";
    core::DetectResult doc;
    doc.Status = "success";
    _exit(outputResult(status, "compact") && outputResult(doc, "compact") ? 0 : 1);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  // Bounded by the child, which writes two short documents and exits.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(OutputTest, DocumentsEndWithALineFeedOnlyOnTheJournal) {
  const std::string plain = Written(false);
  const std::string journal = Written(true);
  EXPECT_EQ(plain.find('\n'), std::string::npos) << plain;
  ASSERT_EQ(journal.size(), plain.size() + 2) << journal;
  EXPECT_EQ(journal.find("running|"), 0u);
  EXPECT_EQ(journal[journal.find('\n') + 1], 's') << journal;  // "success|..." follows
  EXPECT_EQ(journal.back(), '\n');
}

}  // namespace
}  // namespace kestrelix::cli
