#include "net/tls_roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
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

// The system bundle is the first of the known paths that is a regular file: earlier
// paths that are absent, directories or dangling links are passed over, later bundles are
// not consulted, and a link to a bundle (Alpine's /etc/ssl/cert.pem) counts as the bundle.
TEST(TrustedRoots, SystemBundleIsTheFirstRegularFileAmongTheKnownPaths) {
  constexpr std::size_t kPaths = std::size(kSystemBundlePaths);
  for (std::size_t chosen = 0; chosen <= kPaths; ++chosen) {
    SCOPED_TRACE(chosen < kPaths ? kSystemBundlePaths[chosen] : "none");
    TempDir root("bundle");
    const auto at = [&](std::size_t i) { return fs::path(root.str() + kSystemBundlePaths[i]); };
    for (std::size_t i = 0; i < kPaths; ++i) {
      fs::create_directories(at(i).parent_path());
      if (i < chosen) {
        // Not bundles: nothing, a directory, a link to nothing, in turn.
        if (i % 3 == 1) fs::create_directory(at(i));
        if (i % 3 == 2) fs::create_symlink(root.str() + "/absent.pem", at(i));
      } else if (i == chosen && i % 2 == 1) {
        std::ofstream(root.str() + "/linked.pem") << "bundle\n";
        fs::create_symlink(root.str() + "/linked.pem", at(i));
      } else {
        std::ofstream(at(i)) << "bundle\n";
      }
    }
    if (chosen == kPaths) {
      EXPECT_EQ(FindSystemBundle(root.str()), "");
    } else {
      EXPECT_EQ(FindSystemBundle(root.str()), at(chosen).string());
    }
  }
}

}  // namespace
}  // namespace kestrelix::net
