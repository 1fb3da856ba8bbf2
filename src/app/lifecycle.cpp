// Start-up, hand-over from an earlier instance, idle watchdog, delayed exit.
#include <cstdlib>
#include <thread>

#include "addresses/addresses.h"
#include "app/lifecycle.h"
#include "discovery/discovery.h"
#include "info/info.h"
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
  const bool started = runDetached([] {
    std::this_thread::sleep_for(exitDelay);
    std::_Exit(0);
  });
  // No thread for the delay: the reply has been written, so end at once.
  if (!started) std::_Exit(0);
}

void askControllers(State& st) {
  std::vector<infoQuery> queries = deviceInfoQueries(st);
  // Controllers added by address are asked in the same batch, every time,
  // as many at once as a sweep asks.
  std::vector<infoQuery> remembered;
  const auto finishRound = startAddressRound(st, remembered);
  fetchInfoDocuments(queries, remembered, addressesInFlight);
  finishRound();
  // Those that answer may know others this computer cannot hear.
  askNodeLists(st);
}

void runFinder(State& st) {
  st.report = diagnostic;
  bool refused = false;
  auto server = openServer(refused);
  // Denied outright, the port is most likely in a range the system keeps
  // for itself (Windows does so for Hyper-V, WSL, Docker): unless an
  // instance of this program answers there, waiting for it is pointless.
  if (!server && refused && !holderIsFinder()) {
    portRefused(listenPort);
    return;
  }
  if (!server) {
    requestQuit();
    for (int i = 0; i < handOverAttempts && !server; ++i) {
      std::this_thread::sleep_for(handOverPause);
      server = openServer(refused);
    }
    if (!server) {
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
  // Heard from start-up; without the port, discovery goes on as before.
  listenForBroadcasts(st);
  // Lives as long as the server threads: this function never returns from here.
  Api api(st);
  // Without its tasks the program cannot work; it ends as every way out does.
  const auto cannotStart = [] {
    startFailure("tavorinex-finder: cannot start its tasks");
    std::_Exit(0);
  };
  try {
    if (!startServer(server, api, 2)) cannotStart();
    // The browser before the open-file limit is raised: it starts with the
    // limit the user gave this program.
    openBrowser(pageAddress());
    raiseOpenFileLimit();
    if (!runDetached([&st] { rescanLoop(st, askControllers); }) || !runDetached([&st] { idleWatchdog(st); }))
      cannotStart();
  } catch (...) {
    cannotStart();
  }
  for (;;) std::this_thread::sleep_for(24h);
}

}  // namespace tf
