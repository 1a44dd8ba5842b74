#include "cli/output.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "cli/render.h"

namespace kestrelix::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long the final document may take to reach the reader. The host agent reads standard
// output while the run goes on; one that reads only after the exit would otherwise hold a
// document larger than the pipe forever. Past the limit the document counts as not
// delivered (exit status 1).
constexpr auto kDocumentWriteLimit = std::chrono::seconds(60);
// How long a status document may wait for room. A status document is far smaller than
// PIPE_BUF, so it reaches a pipe whole or not at all; one that finds no room is dropped,
// and while the reader is stalled the next ones do not wait: a flood of status requests
// costs the run one wait, not one per request.
constexpr auto kStatusWriteWait = std::chrono::milliseconds(200);

std::mutex g_stdout_mu;        // serialises documents on standard output
bool g_statusStalled = false;  // guarded by g_stdout_mu: the last status document was dropped
bool g_lineFeed = false;       // guarded by g_stdout_mu: documents end with "\n" (journal)

std::string Finished(std::string text) {
  if (g_lineFeed) text += '\n';
  return text;
}

bool WriteDocument(const std::string& rendered) {
  std::lock_guard<std::mutex> lock(g_stdout_mu);
  const std::string text = Finished(rendered);
  return base::WriteBefore(STDOUT_FILENO, text, Clock::now() + kDocumentWriteLimit) == text.size();
}

bool WriteStatus(const std::string& rendered) {
  std::lock_guard<std::mutex> lock(g_stdout_mu);
  const std::string text = Finished(rendered);
  const auto wait = g_statusStalled ? Clock::duration::zero() : Clock::duration(kStatusWriteWait);
  const bool whole = base::WriteBefore(STDOUT_FILENO, text, Clock::now() + wait) == text.size();
  g_statusStalled = !whole;
  return whole;
}

}  // namespace

void EndDocumentsWithLineFeed(bool on) {
  std::lock_guard<std::mutex> lock(g_stdout_mu);
  g_lineFeed = on;
}

bool outputResult(const core::DetectResult& result, std::string_view format) {
  // The JSON encoding cannot fail: every text is written as valid UTF-8 (invalid bytes
  // become U+FFFD), so there is no fallback path to take.
  return WriteDocument(RenderDocument(result, format));
}

bool outputResult(const utils::ProbeResult& result, std::string_view format) {
  core::DetectResult doc;
  doc.Status = result.Status;
  doc.Message = result.Message;
  doc.Timestamp = result.Timestamp;
  doc.Plugin = result.Plugin;
  return WriteStatus(RenderDocument(doc, format));
}

}  // namespace kestrelix::cli
