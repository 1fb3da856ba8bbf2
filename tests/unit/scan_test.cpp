#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "discovery/discovery.h"

namespace tf {
namespace {

// Cycles here see no interface at all, so they open no socket and send
// nothing; only their bookkeeping runs.
// The scan flag and the last scan time.
struct Shown {
  bool scanning = false;
  int64_t lastScan = 0;
};
Shown shown(const State& st) {
  return st.read([](const Record& r) { return Shown{r.scanning, r.lastScan}; });
}

CycleSteps quiet(int& fetches) {
  return {[] { return std::vector<InterfaceAddress>{}; }, [&fetches](State&) { ++fetches; },
          std::chrono::milliseconds(0)};
}

TEST(ScanCycle, AFailingStepEndsTheQueryPhaseAndTheNextCycleRuns) {
  struct Case {
    const char* name;
    bool failListing;
    bool failFetch;
  };
  const Case cases[] = {
      {"interface listing runs out of memory", true, false},
      {"info fetch throws", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    State st;
    int fetches = 0;
    CycleSteps failing = quiet(fetches);
    if (c.failListing) failing.addresses = []() -> std::vector<InterfaceAddress> { throw std::bad_alloc(); };
    if (c.failFetch) failing.fetch = [](State&) { throw std::runtime_error("fetch"); };
    EXPECT_ANY_THROW(scanWith(st, failing)) << c.name;
    EXPECT_FALSE(shown(st).scanning) << c.name;
    // The next cycle is not refused as "already scanning": it runs to the end.
    scanWith(st, quiet(fetches));
    EXPECT_FALSE(shown(st).scanning) << c.name;
    EXPECT_GT(shown(st).lastScan, 0) << c.name;
    EXPECT_EQ(fetches, 1) << c.name;
  }
}

TEST(ScanCycle, ACycleInItsQueryPhaseIsJoinedNotRepeated) {
  State st;
  int fetches = 0;
  st.change([](Record& r) {
    r.scanning = true;
    return true;
  });
  scanWith(st, quiet(fetches));
  EXPECT_TRUE(shown(st).scanning);
  EXPECT_EQ(shown(st).lastScan, 0);
  EXPECT_EQ(fetches, 0);
}

}  // namespace
}  // namespace tf
