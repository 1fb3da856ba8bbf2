// Discovery: interfaces, sockets, the receive loop and the scan cycle.
#pragma once

#include "state/state.h"

namespace tf {

// One discovery cycle; returns at once when another is in its query phase.
void scan(State& st);
// Runs `scan` on a new background task and returns at once.
void startScan(State& st);
// Forever: scan, then pause 25 s.
void rescanLoop(State& st);

}  // namespace tf
