#include "cli/output_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrelix::cli {
namespace {

class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-output-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& name : Names()) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST(OutputFileDirTest, DirectoryOf) {
  EXPECT_EQ(OutputFile::DirectoryOf("doc.json"), ".");
  EXPECT_EQ(OutputFile::DirectoryOf("/doc.json"), "/");
  EXPECT_EQ(OutputFile::DirectoryOf("/run/kestrelix/doc.json"), "/run/kestrelix");
  EXPECT_EQ(OutputFile::DirectoryOf("a/b"), "a");
}

// Until it is published the document's name holds the previous document; the temporary
// file is hidden beside it; after publishing only the new document is there, mode 0644
// whatever the umask.
TEST_F(OutputFileTest, ReplacesThePreviousDocumentAtOnce) {
  { std::ofstream(dir_ + "/doc.prom") << "old"; }
  const mode_t old = umask(077);
  OutputFile f;
  ASSERT_TRUE(f.Open(dir_ + "/doc.prom").ok());
  umask(old);
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Read("doc.prom"), "old");
  const std::string tmp = names[0] == "doc.prom" ? names[1] : names[0];
  EXPECT_EQ(tmp.rfind(".doc.prom.tmp-", 0), 0u) << tmp;

  ASSERT_TRUE(f.Publish("new document").ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.prom"});
  EXPECT_EQ(Read("doc.prom"), "new document");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/doc.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A run that never publishes (it ended early) leaves the previous document and no
// temporary file.
TEST_F(OutputFileTest, UnpublishedFileIsRemoved) {
  { std::ofstream(dir_ + "/doc.json") << "old"; }
  {
    OutputFile f;
    ASSERT_TRUE(f.Open(dir_ + "/doc.json").ok());
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.json"});
  EXPECT_EQ(Read("doc.json"), "old");
}

// A publication that fails (here the name became a directory during the run) leaves
// neither a document nor its temporary file: the run ends by _exit, with no destructor to
// remove it. A directory already at the name fails at once, before any detection.
TEST_F(OutputFileTest, FailedPublicationLeavesNoTemporaryFile) {
  OutputFile f;
  ASSERT_TRUE(f.Open(dir_ + "/doc.json").ok());
  ASSERT_EQ(mkdir((dir_ + "/doc.json").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/doc.json/x").c_str(), 0755), 0);
  const base::Error err = f.Publish("document");
  ::rmdir((dir_ + "/doc.json/x").c_str());
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.json"});

  OutputFile atDirectory;
  EXPECT_EQ(atDirectory.Open(dir_ + "/doc.json").text(),
            "create " + dir_ + "/doc.json: Is a directory");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.json"});
  ::rmdir((dir_ + "/doc.json").c_str());
}

TEST_F(OutputFileTest, ErrorsNameTheFileAndTheReason) {
  OutputFile missing;
  EXPECT_EQ(missing.Open(dir_ + "/nope/doc.json").text(),
            "open " + dir_ + "/nope: No such file or directory");
  OutputFile noName;
  EXPECT_EQ(noName.Open(dir_ + "/").text(), "not a file name: " + dir_ + "/");
  if (geteuid() != 0) {  // root writes a read-only directory all the same
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    OutputFile readOnly;
    const std::string err = readOnly.Open(dir_ + "/doc.json").text();
    EXPECT_EQ(err, "create " + dir_ + "/.doc.json.tmp-" + std::to_string(getpid()) +
                       ": Permission denied");
    chmod(dir_.c_str(), 0755);
  }
}

}  // namespace
}  // namespace kestrelix::cli
