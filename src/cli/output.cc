#include "cli/output.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/fd.h"
#include "cli/render.h"

namespace kestrelix::cli {
namespace {

std::mutex g_stdout_mu;

bool WriteWhole(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_stdout_mu);
  return base::WriteFully(STDOUT_FILENO, text);
}

}  // namespace

bool outputResult(const core::DetectResult& result, std::string_view format) {
  // The JSON encoding cannot fail: every text is written as valid UTF-8 (invalid bytes
  // become U+FFFD), so there is no fallback path to take.
  return WriteWhole(RenderDocument(result, format));
}

bool outputResult(const utils::ProbeResult& result, std::string_view format) {
  core::DetectResult doc;
  doc.Status = result.Status;
  doc.Message = result.Message;
  doc.Timestamp = result.Timestamp;
  doc.Plugin = result.Plugin;
  return outputResult(doc, format);
}

}  // namespace kestrelix::cli
