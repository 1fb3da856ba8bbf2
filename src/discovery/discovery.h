// Discovery: interfaces, sockets, the receive loop and the scan cycle.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "state/state.h"

namespace tf {

// One of the program's interface addresses with its subnet.
struct Subnet {
  IPv4 ip{};
  uint8_t prefix = 32;  // mask length, 0 to 32
};

// Whether an answer from `from` can come from the local link: an address in
// one of `subnets`, or link-local (169.254.0.0/16). Answers from elsewhere
// are dropped unread, so that no host beyond a router can feed the table.
bool onLink(const IPv4& from, std::span<const Subnet> subnets);

// One discovery cycle; returns at once when another is in its query phase.
// Whatever fails inside it, `scanning` is cleared and its I/O thread joined
// before it returns or throws.
void scan(State& st);

// The parts of a cycle that reach outside the program.
struct CycleSteps {
  std::function<std::vector<InterfaceAddress>()> addresses;  // usableAddresses
  std::function<void(State&)> fetch;                         // fetchInfo
  std::chrono::milliseconds queryPhase{6000};
};
// `scan` with other steps (tests).
void scanWith(State& st, const CycleSteps& steps);
// Runs `scan` on a new background task and returns at once.
void startScan(State& st);
// Forever: scan, then pause 25 s.
void rescanLoop(State& st);

}  // namespace tf
