#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>
#include <csignal>

#include "platform/platform.h"

namespace tf {

void ignoreBrokenPipes() { (void)std::signal(SIGPIPE, SIG_IGN); }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses more than OPEN_MAX for the soft limit, even when the hard one is unlimited.
  if (wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void useOneHeap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): called once, before any thread starts
#endif
}

}  // namespace tf
