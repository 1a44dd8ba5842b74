// outputResult: the only routine that writes documents to standard output.
//
// Each rendering is built whole and handed to the output in one piece under a lock, so a
// status document and the final document never interleave; they may follow each other
// directly, with no separator. Safe for concurrent access.
//
// The result says whether the whole rendering reached standard output: the entry needs
// it for an honest exit status (a reader that is gone, a descriptor that was closed).
// Neither write waits without limit for the reader: the final document at most 60 s, a
// status document at most 200 ms, and none while an earlier status document is stuck.
#pragma once

#include <string_view>

#include "core/result.h"
#include "utils/status.h"

namespace kestrelix::cli {

[[nodiscard]] bool outputResult(const core::DetectResult& result, std::string_view format);

// When standard output is the journal's stream (a systemd service's default), journald cuts
// entries at line feeds: a document without one would run into the next line on the
// stream (the log, when standard error shares it). With `on`, every document ends with a
// line feed, so each is one entry of its own. Call once, before the first document.
void EndDocumentsWithLineFeed(bool on);
// A status record is rendered as a document with its four values and no interfaces.
[[nodiscard]] bool outputResult(const utils::ProbeResult& result, std::string_view format);

}  // namespace kestrelix::cli
