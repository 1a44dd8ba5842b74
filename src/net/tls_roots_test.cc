#include "net/tls_roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"

namespace kestrelix::net {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// A roots file that is no regular file, or too large, costs one WARN line and nothing
// else: reading never waits for a writer and the system's roots still serve.
TEST(TrustedRoots, FilesThatAreNotBoundedRegularFilesAreSkippedAtOnce) {
  TempDir dir("roots");
  const std::string fifo = dir.str() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.str() + "/big.pem";
  {
    std::ofstream out(big);
    out << std::string(kMaxRootsFileBytes + 1, 'A');
  }
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  const bool haveSystem = fs::is_regular_file(system);

  struct Case {
    std::string path;
    std::string reason;  // in the WARN line; empty: no line
  } cases[] = {
      {fifo, "not a regular file"},
      {dir.str(), "not a regular file"},
      {big, "larger than " + std::to_string(kMaxRootsFileBytes) + " bytes"},
      {dir.str() + "/absent.pem", "No such file or directory"},
      {system, ""},
  };
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::SetSinkForTest([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> lock(mu);
      lines.clear();
    }
    setenv("SSL_CERT_FILE", c.path.c_str(), 1);
    // On a thread of its own, so that a read that waits fails the test instead of hanging it
    // (the thread is left behind then; the test binary still ends). A read that ended is
    // joined: a thread still exiting at the end of the process would hold OpenSSL's
    // per-thread error state, which the leak checker then reports.
    auto read = std::make_shared<std::promise<bool>>();
    auto done = read->get_future();
    std::thread reader([read] { read->set_value(ReadTrustedRoots() != nullptr); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      reader.detach();
      FAIL() << "reading the roots waited";
    }
    reader.join();
    const bool gotRoots = done.get();
    if (haveSystem) {
      EXPECT_TRUE(gotRoots);
    }
    std::lock_guard<std::mutex> lock(mu);
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  base::log::SetSinkForTest(nullptr);
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kestrelix::net
