// Discovery: interfaces, sockets, the receive loop and the scan cycle.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "state/state.h"

namespace tf {

// What a cycle does once its query phase has ended: the info fetch, which
// the program hands in.
using EndOfCycle = std::function<void(State&)>;

// One discovery cycle, ended by `endOfCycle`; returns at once when another is
// in its query phase. Whatever fails inside it, `scanning` is cleared and its
// I/O thread joined before it returns or throws.
void scan(State& st, const EndOfCycle& endOfCycle);

// The parts of a cycle that reach outside the program.
struct CycleSteps {
  std::function<std::vector<InterfaceAddress>()> addresses;  // usableInterfaces
  EndOfCycle fetch;                                          // the info fetch
  std::chrono::milliseconds queryPhase{6000};
};
// `scan` with other steps (tests).
void scanWith(State& st, const CycleSteps& steps);

// A device whose details are still missing, as the follow-up questions see it.
struct FollowUpCandidate {
  std::string id;
  std::string host;    // empty until an SRV record gave one
  bool hasIP = false;  // its address is known
  int64_t lastSeen = 0;
};
// Where the last round's messages stopped, so that the next one goes on
// from there.
struct FollowUpCursor {
  std::string srv;
  std::string addr;
};
struct FollowUps {
  std::vector<std::string> srv;   // instance names to ask with ANY
  std::vector<std::string> addr;  // host names to ask with A
};
// This round's follow-up questions. Only devices seen at `since` or later
// (the start of the previous cycle) are asked for: ANY for those without a
// host, A for hosts without an address, each host once. Devices seen at
// `current` or later (this cycle) come first. Each list fits one message of
// at most 9000 bytes; one that does not fit goes on, in later rounds, from
// where `cursor` says the last one stopped.
FollowUps selectFollowUps(std::vector<FollowUpCandidate> candidates, int64_t since, int64_t current,
                          FollowUpCursor& cursor);
// Runs `scan` on a new background task and returns at once.
void startScan(State& st, EndOfCycle endOfCycle);
// Forever: scan, then pause 25 s.
void rescanLoop(State& st, const EndOfCycle& endOfCycle);

}  // namespace tf
