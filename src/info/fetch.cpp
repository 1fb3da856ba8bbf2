#include "info/info.h"

namespace tf {

// Filled in with the info fetch.
void fetchInfo(State& st) { (void)st; }

std::string formatMAC(std::string_view text) { return std::string(text); }

}  // namespace tf
