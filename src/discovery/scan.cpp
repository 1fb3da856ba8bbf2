#include <thread>

#include "discovery/discovery.h"

namespace tf {

// Filled in with discovery.
void scan(State& st) { (void)st; }

void startScan(State& st) {
  std::thread([&st] { scan(st); }).detach();
}

void rescanLoop(State& st) {
  for (;;) {
    scan(st);
    std::this_thread::sleep_for(std::chrono::seconds(25));
  }
}

}  // namespace tf
