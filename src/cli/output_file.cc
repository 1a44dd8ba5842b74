#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrelix::cli {
namespace {

base::Error SystemError(std::string_view what, const std::string& file, int err) {
  std::string text(what);
  text += ' ';
  text += file;
  text += ": ";
  text += std::strerror(err);
  return base::Error::New(std::move(text));
}

// Temporary names tried before giving up: the PID makes a clash rare (a stale file of a
// killed run whose PID came round again), a counter settles it.
constexpr int kTempNameTries = 8;
// The published file is for the host's agents to read, whatever the umask.
constexpr mode_t kFileMode = 0644;

}  // namespace

std::string OutputFile::DirectoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

OutputFile::~OutputFile() { Discard(); }

base::Error OutputFile::Open(const std::string& path) {
  path_ = path;
  const std::size_t slash = path.rfind('/');
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    return base::Error::New("not a file name: " + path);
  }
  const std::string dir = DirectoryOf(path);
  dir_ = base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) return SystemError("open", dir, errno);
  // A directory at the name would refuse the rename (EISDIR) only once the detection is
  // over: say so now. Anything else there (a file, a symbolic link, a FIFO) is replaced
  // by the rename itself, never followed or written through.
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return SystemError("create", path, EISDIR);
  }
  int err = 0;
  for (int i = 0; i < kTempNameTries; ++i) {
    tmpName_ = "." + name_ + ".tmp-" + std::to_string(::getpid());
    if (i > 0) tmpName_ += "-" + std::to_string(i);
    file_ =
        base::UniqueFd(::openat(dir_.get(), tmpName_.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (file_.valid()) {
      (void)::fchmod(file_.get(), kFileMode);
      return {};
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return SystemError("create", dir + "/" + tmpName_, err);
}

void OutputFile::Discard() {
  if (file_.valid() && dir_.valid()) (void)::unlinkat(dir_.get(), tmpName_.c_str(), 0);
  file_.Reset();
}

base::Error OutputFile::Publish(std::string_view text) {
  const std::string tmpPath = DirectoryOf(path_) + "/" + tmpName_;
  if (!file_.valid()) return base::Error::New("no temporary file for " + path_);
  // A failed publication removes its temporary file here: the run then ends by _exit,
  // which runs no destructor, and a full disk must not keep a part-written file per run.
  const auto failed = [&](std::string_view what, int err) {
    Discard();
    return SystemError(what, tmpPath, err);
  };
  if (!base::WriteFully(file_.get(), text)) return failed("write", errno);
  if (::fsync(file_.get()) != 0) return failed("fsync", errno);
  if (::renameat(dir_.get(), tmpName_.c_str(), dir_.get(), name_.c_str()) != 0) {
    return failed("rename", errno);
  }
  file_.Reset();  // published: nothing left to remove
  // The rename itself reaches the disk with the directory. A file system that cannot
  // flush a directory (EINVAL) has published the file all the same.
  if (::fsync(dir_.get()) != 0 && errno != EINVAL)
    return SystemError("fsync", DirectoryOf(path_), errno);
  return {};
}

}  // namespace kestrelix::cli
