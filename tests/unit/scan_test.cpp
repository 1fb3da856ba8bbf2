#include <gtest/gtest.h>

#include <new>
#include <set>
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

TEST(SelectFollowUps, Table) {
  const int64_t previous = 1000;  // start of the previous cycle
  const int64_t current = 2000;   // start of this one
  struct Case {
    const char* name;
    std::vector<FollowUpCandidate> in;
    std::vector<std::string> srv, addr;
  };
  const Case cases[] = {
      {"no host: ANY; host without address: A; complete: nothing",
       {{"a._wled._tcp.local", "", false, current},
        {"b._wled._tcp.local", "b.local", false, current},
        {"c._wled._tcp.local", "c.local", true, current}},
       {"a._wled._tcp.local"},
       {"b.local"}},
      {"seen in the previous cycle: still asked",
       {{"a._wled._tcp.local", "", false, previous}},
       {"a._wled._tcp.local"},
       {}},
      {"older: not asked",
       {{"a._wled._tcp.local", "", false, previous - 1}, {"b._wled._tcp.local", "b.local", false, 1}},
       {},
       {}},
      {"a host shared by two devices: asked once",
       {{"a._wled._tcp.local", "same.local", false, current},
        {"b._wled._tcp.local", "same.local", false, previous}},
       {},
       {"same.local"}},
  };
  for (const auto& c : cases) {
    FollowUpCursor cursor;
    const FollowUps got = selectFollowUps(c.in, previous, current, cursor);
    EXPECT_EQ(got.srv, c.srv) << c.name;
    EXPECT_EQ(got.addr, c.addr) << c.name;
  }
}

TEST(SelectFollowUps, BoundedMessagesRotateThroughTheRest) {
  const int64_t previous = 1000, current = 2000;
  std::vector<FollowUpCandidate> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back({"flood" + std::to_string(1000 + i) + "._tavorinex._tcp.local", "", false, previous});
  }
  FollowUpCursor cursor;
  std::set<std::string> asked;
  size_t rounds = 0;
  while (asked.size() < many.size() && rounds < 20) {
    const FollowUps got = selectFollowUps(many, previous, current, cursor);
    // A question is 37 bytes: the name's wire form (lengths 1 + 9 + 1 + 10 +
    // 1 + 4 + 1 + 5, the root 1) and 4 of type and class; the header 12.
    // (9000 - 12) / 37 = 242 questions fill a message.
    EXPECT_EQ(got.srv.size(), 242u);
    asked.insert(got.srv.begin(), got.srv.end());
    ++rounds;
  }
  EXPECT_EQ(asked.size(), many.size());
  EXPECT_EQ(rounds, 5u);  // 1000 names, 242 a message

  // A controller that answered this cycle with its PTR record alone is asked
  // in the very next message, whatever the rest holds.
  many.push_back({"kitchen._tavorinex._tcp.local", "", false, current});
  const FollowUps got = selectFollowUps(many, previous, current, cursor);
  EXPECT_EQ(got.srv.front(), "kitchen._tavorinex._tcp.local");
}

}  // namespace
}  // namespace tf
