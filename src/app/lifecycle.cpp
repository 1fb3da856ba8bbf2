// Start-up, hand-over from an earlier instance, idle watchdog, delayed exit.
#include <cstdlib>
#include <thread>

#include "app/lifecycle.h"
#include "discovery/discovery.h"
#include "platform/platform.h"

namespace tf {

namespace {

using namespace std::chrono_literals;

constexpr auto handOverAttempts = 20;
constexpr auto handOverPause = 250ms;
constexpr auto watchdogPeriod = 5s;
constexpr auto idleLimit = 30s;
constexpr auto exitDelay = 100ms;

std::string pageAddress() { return "http://127.0.0.1:" + std::to_string(listenPort) + "/"; }

[[noreturn]] void idleWatchdog(State& st) {
  for (;;) {
    std::this_thread::sleep_for(watchdogPeriod);
    const Clock::time_point lastPoll = st.read([](const Record& r) { return r.lastPoll; });
    if (Clock::now() - lastPoll > idleLimit) std::_Exit(0);
  }
}

}  // namespace

void exitSoon() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(exitDelay);
      std::_Exit(0);
    }).detach();
  } catch (...) {
    // No thread for the delay: the reply has been written, so end at once.
    std::_Exit(0);
  }
}

void runFinder(State& st) {
  bool refused = false;
  auto listener = openListener(refused);
  // Denied outright, the port is most likely in a range the system keeps
  // for itself (Windows does so for Hyper-V, WSL, Docker): unless an
  // instance of this program answers there, waiting for it is pointless.
  if (!listener && refused && !holderIsFinder()) {
    portRefused(listenPort);
    return;
  }
  if (!listener) {
    requestQuit();
    for (int i = 0; i < handOverAttempts && !listener; ++i) {
      std::this_thread::sleep_for(handOverPause);
      listener = openListener(refused);
    }
    if (!listener) {
      // Only an instance of this program gets the user's browser; an
      // unrelated program on the port is not shown the page address.
      if (holderIsFinder()) {
        openBrowser(pageAddress());
      } else if (refused) {
        portRefused(listenPort);
      } else {
        startFailure("tavorinex-finder: port " + std::to_string(listenPort) +
                     " on 127.0.0.1 is held by another program");
      }
      return;
    }
  }
  // Read only once the port is ours: an earlier instance has ended by now.
  loadAddresses(st, addressesPath());
  // Lives as long as the server threads: this function never returns from here.
  Api api(st);
  try {
    startServer(listener, api, 2);
    // The browser before the open-file limit is raised: it starts with the
    // limit the user gave this program.
    openBrowser(pageAddress());
    raiseOpenFileLimit();
    std::thread([&st] { rescanLoop(st); }).detach();
    std::thread([&st] { idleWatchdog(st); }).detach();
  } catch (...) {
    // Without its tasks the program cannot work; it ends as every way out does.
    startFailure("tavorinex-finder: cannot start its tasks");
    std::_Exit(0);
  }
  for (;;) std::this_thread::sleep_for(24h);
}

}  // namespace tf
