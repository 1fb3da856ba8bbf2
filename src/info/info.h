// Device info fetch: asks every online controller with an address for its
// "/json/info" document and stores what it says.
#pragma once

#include <string>
#include <string_view>

#include "state/state.h"

namespace tf {

// One batch of info requests, all in parallel; returns when all have ended.
void fetchInfo(State& st);

// "aabbccddeeff" -> "AA:BB:CC:DD:EE:FF"; any text not 12 bytes long unchanged.
std::string formatMAC(std::string_view text);

}  // namespace tf
