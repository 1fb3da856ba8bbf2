// Diagnostics on stderr, where a terminal or the desktop's session log shows
// them.
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace tf {

void diagnostic(std::string_view line) {
  std::string out(line);
  out += '\n';
  // One write, so that lines of two threads do not interleave.
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
}

void startDiagnostics() {}

void startFailure(std::string_view line) { diagnostic(line); }

void portRefused(uint16_t port) {
  diagnostic("tavorinex-finder: the system refuses this program port " + std::to_string(port) +
             " on 127.0.0.1 (access denied)");
}

}  // namespace tf
