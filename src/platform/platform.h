// Per-operating-system pieces: the desktop's URL opener, the interface list
// and the multicast socket options. One source file per system.
#pragma once

#include <string>

namespace tf {

// Starts the desktop's URL opener on `url` ("xdg-open" on Linux, "open" on
// macOS) with standard streams on the null device and returns at once. A
// failure, including a missing opener, is ignored; the child is reaped.
void openBrowser(const std::string& url);

}  // namespace tf
