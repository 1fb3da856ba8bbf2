// Pieces shared by the POSIX files of this folder; not part of its interface.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace tf {

// The open-file limit as the program found it, before raiseOpenFileLimit
// raised it; empty when it could not be read.
std::optional<rlimit> startingOpenFileLimit();

}  // namespace tf
