// The final document's file (-output PATH): published whole or not at all.
//
// Open creates a temporary file beside PATH (".NAME.tmp-PID", hidden and without NAME's
// extension, so a collector that reads "*.prom" or "*.json" never sees it) at the start of
// the run, once the process has given up its user and its view of the file system: a
// directory the run cannot write fails there, in a moment, not after minutes of detection.
// Publish writes the document, flushes it to the disk (fsync), renames it over PATH and
// flushes the directory, so a reader sees the previous document or the new one, never a
// mix and never an empty file. A file that was never published is removed, by Publish
// when it fails and by the destructor otherwise. A directory at PATH fails Open.
//
// Not thread-safe: owned and used by the entry alone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace kestrelix::cli {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The directory that holds PATH ("." for a bare name): the one directory a run writes.
  static std::string DirectoryOf(std::string_view path);

  // Creates the temporary file beside `path`. Errors name the file and the system's reason.
  [[nodiscard]] base::Error Open(const std::string& path);

  // Writes `text` and renames the file over the path; at most once per Open. On failure
  // the temporary file is removed and the path keeps what it held.
  [[nodiscard]] base::Error Publish(std::string_view text);

 private:
  void Discard();  // removes the temporary file while it is unpublished

  std::string path_;
  std::string name_;     // the last component of path_
  std::string tmpName_;  // in the same directory
  base::UniqueFd dir_;
  base::UniqueFd file_;
};

}  // namespace kestrelix::cli
