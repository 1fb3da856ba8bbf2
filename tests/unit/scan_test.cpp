#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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

namespace tf {
namespace {

std::vector<FollowUpCandidate> pendingNames(size_t count, int64_t seen) {
  std::vector<FollowUpCandidate> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back({"pending" + std::to_string(10000 + i) + "._wled._tcp.local", "", false, seen});
  }
  return out;
}

// With more pending names than the follow-ups of one cycle hold (six rounds
// of one message), the cursor carried from cycle to cycle reaches them all.
TEST(SelectFollowUps, RotationGoesOnAcrossCycles) {
  FollowUpCursor kept;  // what a cycle leaves for the next
  std::set<std::string> asked;
  int cycles = 0;
  for (int64_t start = 5000; asked.size() < 3000 && cycles < 10; start += 30000, ++cycles) {
    const auto names = pendingNames(3000, start - 30000);
    FollowUpCursor cursor = kept;
    for (int round = 0; round < 6; ++round) {
      // Every name answered the previous cycle; none has answered this one yet.
      const FollowUps got = selectFollowUps(names, start - 30000, start, cursor);
      asked.insert(got.srv.begin(), got.srv.end());
    }
    kept = cursor;
  }
  EXPECT_EQ(asked.size(), 3000u);
  EXPECT_LE(cycles, 3);
}

// The real cycle keeps its cursor in the state, so that the next cycle goes
// on from it.
TEST(ScanCycle, FollowUpCursorKeptAcrossCycles) {
  State st;
  st.change([](Record& r) {
    for (auto& c : pendingNames(3000, 0)) {
      auto d = std::make_unique<Device>();
      d->ID = c.id;
      d->Online = true;
      d->LastSeen = int64_t{1} << 60;  // seen in every cycle
      r.devices.emplace(c.id, std::move(d));
    }
    return true;
  });
  int fetches = 0;
  CycleSteps oneRound = quiet(fetches);
  oneRound.queryPhase = std::chrono::milliseconds(1);
  std::vector<std::string> cursors;
  for (int cycle = 0; cycle < 3; ++cycle) {
    scanWith(st, oneRound);
    cursors.push_back(st.read([](const Record& r) { return r.followUpSrv; }));
  }
  EXPECT_EQ(fetches, 3);
  // One message a cycle here: each cycle's starts past the last one's end.
  EXPECT_FALSE(cursors[0].empty());
  EXPECT_LT(cursors[0], cursors[1]);
  EXPECT_LT(cursors[1], cursors[2]);
}

}  // namespace
}  // namespace tf
