// Discovery: interfaces, sockets, the receive loop and the scan cycle.
#pragma once

#include <span>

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
void scan(State& st);
// Runs `scan` on a new background task and returns at once.
void startScan(State& st);
// Forever: scan, then pause 25 s.
void rescanLoop(State& st);

}  // namespace tf
