/*
 * Works by position: the last colon marks where the port starts, and an opening bracket lets the
 * host hold colons of its own; both outputs are written only after every check has passed, so a
 * failed split leaves the caller's strings as they were.
 */
#include "net/host_port.h"

#include "base/ip.h"

namespace kestrelix::net {

base::Error SplitHostPort(std::string_view text, std::string* host, std::string* port) {
  const auto fail = [&](const char* why) {
    return base::Error::New("address " + std::string(text) + ": " + why);
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[a]:1:2" close is 2 and colon is 5, and
    // text[3] is a colon, so there are too many. The index is in range because a closing bracket
    // at the end has already returned.
    if (close + 1 != colon) {
      return fail(text[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    h = text.substr(1, close - 1);
    if (h.find_first_of("[]") != std::string_view::npos ||
        text.find('[', 1) != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    h = text.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  if (text.find(']', colon) != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(text.substr(colon + 1));
  return {};
}

std::string JoinHostPort(std::string_view host, int port) { return base::JoinHostPort(host, port); }

}  // namespace kestrelix::net
