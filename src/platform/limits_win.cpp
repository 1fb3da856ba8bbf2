// Process-wide settings that have no meaning on Windows: it raises no signal
// on a write to a closed connection (the write fails), has no soft limit on
// open sockets, and its allocator keeps no per-thread arenas to hold back.
#include "platform/platform.h"

namespace tf {

void ignoreBrokenPipes() {}

void raiseOpenFileLimit() {}

void useOneHeap() {}

}  // namespace tf
