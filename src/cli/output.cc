#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "cli/render.h"

namespace kestrelix::cli {
namespace {

std::mutex g_stdout_mu;

void WriteWhole(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_stdout_mu);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody to tell: the reader is gone
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void outputResult(const core::DetectResult& result, std::string_view format) {
  // The JSON encoding cannot fail: every text is written as valid UTF-8 (invalid bytes
  // become U+FFFD), so there is no fallback path to take.
  WriteWhole(RenderDocument(result, format));
}

void outputResult(const utils::ProbeResult& result, std::string_view format) {
  core::DetectResult doc;
  doc.Status = result.Status;
  doc.Message = result.Message;
  doc.Timestamp = result.Timestamp;
  doc.Plugin = core::PluginInfo{result.Plugin.Name, result.Plugin.Version};
  outputResult(doc, format);
}

}  // namespace kestrelix::cli
