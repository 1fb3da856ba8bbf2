// What a peer can make the tables keep: names within RFC 1035's 255 octets,
// at most 6144 devices and 12288 host names, TXT within 64 strings and 4 KiB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/state.h"

namespace tf {
namespace {

const std::string tavorinex = "_tavorinex._tcp.local";

rr record(uint16_t type, std::string owner) {
  rr r;
  r.Type = type;
  r.Name = std::move(owner);
  return r;
}
// The owner is the browsed service name, so the merge takes the target as a device instance; its
// table key is the target in lower case.
rr ptr(std::string target) {
  rr r = record(typePTR, tavorinex);
  r.PTR = std::move(target);
  return r;
}
rr srv(std::string owner, std::string target) {
  rr r = record(typeSRV, std::move(owner));
  r.Target = std::move(target);
  r.Port = 80;
  return r;
}
rr a(std::string owner, uint8_t last) {
  rr r = record(typeA, std::move(owner));
  r.IP = std::array<uint8_t, 4>{10, 0, 0, last};
  return r;
}
rr txt(std::string owner, std::vector<std::string> strings) {
  rr r = record(typeTXT, std::move(owner));
  r.TXT = std::move(strings);
  return r;
}
// Merges at a fixed millisecond and drops the result, since these tests look at the tables and not
// at the reported change.
void handle(Record& st, std::vector<rr> records) { merge(st, records, 1); }

// A dotted name whose wire form is exactly `octets` long.
std::string nameOfWireLength(size_t octets, const std::string& suffix) {
  // On the wire each label has a length byte in place of its dot, with one more for the first
  // label and a zero byte for the root, so a dotted name grows by 2. For 255 octets and ".local"
  // that is 255 - 2 - 6 = 247 x's, a name of 253 characters. The octets asked for must be at least
  // the suffix length plus 2, or the unsigned subtraction wraps.
  return std::string(octets - 2 - suffix.size(), 'x') + suffix;
}

TEST(MergeLimits, NamesLongerThan255OctetsAreIgnored) {
  const std::string suffix = "._tavorinex._tcp.local";
  const std::string fits = nameOfWireLength(255, suffix);
  const std::string over = nameOfWireLength(256, suffix);
  const std::string hostFits = nameOfWireLength(255, ".local");
  const std::string hostOver = nameOfWireLength(256, ".local");
  struct Case {
    const char* name;
    std::vector<rr> records;
    // Counts the device "k" set up before each case, so 2 means the record under test added one
    // and 1 means it did not.
    size_t devices;
    size_t hosts;
    std::string host;  // of the device "k._tavorinex._tcp.local"
  };
  const Case cases[] = {
      {"PTR target of 255 octets", {ptr(fits)}, 2, 0, ""},
      {"PTR target of 256 octets", {ptr(over)}, 1, 0, ""},
      {"A owner of 255 octets", {a(hostFits, 1)}, 1, 1, ""},
      {"A owner of 256 octets", {a(hostOver, 1)}, 1, 0, ""},
      {"SRV target of 255 octets", {srv("k._tavorinex._tcp.local", hostFits)}, 1, 0, hostFits},
      {"SRV target of 256 octets", {srv("k._tavorinex._tcp.local", hostOver)}, 1, 0, "k.local"},
  };
  for (const auto& c : cases) {
    Record st;
    // Gives the device a host first, so an SRV target that is too long can be seen to leave
    // "k.local" in place instead of clearing it. No address is sent, which keeps the host table
    // empty at the start.
    handle(st, {ptr("K._tavorinex._tcp.local"), srv("k._tavorinex._tcp.local", "k.local")});
    handle(st, c.records);
    EXPECT_EQ(st.devices.size(), c.devices) << c.name;
    EXPECT_EQ(st.hosts.size(), c.hosts) << c.name;
    if (!c.host.empty()) {
      EXPECT_EQ(st.devices.at("k._tavorinex._tcp.local")->Host, c.host) << c.name;
    }
  }
}

TEST(MergeLimits, DeviceTableStopsAtItsCapWhileKnownDevicesUpdate) {
  Record st;
  handle(st, {ptr("Known._tavorinex._tcp.local")});
  // Thousands of distinct names, a few hundred per datagram as a flood sends them.
  for (int datagram = 0; datagram < 30; ++datagram) {
    std::vector<rr> records;
    for (int i = 0; i < 300; ++i)
      records.push_back(ptr("u" + std::to_string(datagram * 300 + i) + "._tavorinex._tcp.local"));
    handle(st, records);
  }
  handle(st, {ptr("Late._tavorinex._tcp.local")});
  // The cap applies to new entries. Known is already in the full table, so its host, address and
  // TXT must still be taken.
  handle(st, {srv("known._tavorinex._tcp.local", "known.local"), a("known.local", 9),
              txt("known._tavorinex._tcp.local", {"v=2"})});
  EXPECT_EQ(st.devices.size(), 6144u);
  EXPECT_FALSE(st.devices.contains("late._tavorinex._tcp.local"));
  const Device& known = *st.devices.at("known._tavorinex._tcp.local");
  EXPECT_EQ(known.Host, "known.local");
  EXPECT_EQ(known.IP, "10.0.0.9");
  EXPECT_EQ(known.TXT, std::vector<std::string>{"v=2"});
}

TEST(MergeLimits, HostTableStopsAtItsCapButKeepsTheDevicesOwnHosts) {
  Record st;
  // known.local is named by a device here but has no address yet, so it holds no place in the host
  // table while that fills up.
  handle(st, {ptr("Known._tavorinex._tcp.local"), srv("known._tavorinex._tcp.local", "known.local")});
  handle(st, {a("early.local", 1)});
  // 50 datagrams of 300 make 15000 names against a cap of 12288; early.local has one place, which
  // leaves 12287 for these.
  for (int datagram = 0; datagram < 50; ++datagram) {
    std::vector<rr> records;
    for (int i = 0; i < 300; ++i)
      records.push_back(a("h" + std::to_string(datagram * 300 + i) + ".local", 2));
    handle(st, records);
  }
  EXPECT_EQ(st.hosts.size(), 12288u);
  handle(st, {a("stranger.local", 3)});  // nobody's host: not kept
  handle(st, {a("known.local", 4)});     // a device's host, known before its address
  handle(st, {a("early.local", 5)});     // an entry already there is updated
  // A device new in this datagram, with its host and address.
  handle(st, {ptr("New._tavorinex._tcp.local"), srv("new._tavorinex._tcp.local", "new.local"),
              a("new.local", 6)});
  EXPECT_FALSE(st.hosts.contains("stranger.local"));
  EXPECT_EQ(st.devices.at("known._tavorinex._tcp.local")->IP, "10.0.0.4");
  EXPECT_EQ(st.hosts.at("early.local"), "10.0.0.5");
  EXPECT_EQ(st.devices.at("new._tavorinex._tcp.local")->IP, "10.0.0.6");
  // The hosts of devices may go past the cap: 12288 plus known.local and new.local. The stranger
  // adds nothing and early.local is updated in its place.
  EXPECT_EQ(st.hosts.size(), 12290u);
}

TEST(MergeLimits, TxtKeepsTheFirst64StringsWithin4KiB) {
  // Neighbouring strings differ in their letter, so a kept list with a string missing or out of
  // order would not compare equal.
  const auto strings = [](size_t count, size_t size) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> in;
    size_t kept;
  };
  // The 4 KiB count covers the string bytes alone. 16 strings of 255 are 4080 and a 17th would
  // make 4335, past 4096, while 64 strings of 64 are exactly 4096 and stay. With 70 short strings
  // the count of 64 is what cuts.
  const Case cases[] = {
      {"a usual record", {"v=2", "mac=aabbccddeeff"}, 2},
      {"64 strings", strings(64, 3), 64},
      {"70 strings", strings(70, 3), 64},
      {"16 strings of 255 bytes fit in 4 KiB", strings(16, 255), 16},
      {"the 17th would pass 4 KiB", strings(20, 255), 16},
      {"exactly 4 KiB", strings(64, 64), 64},
  };
  for (const auto& c : cases) {
    Record st;
    handle(st, {ptr("K._tavorinex._tcp.local"), txt("k._tavorinex._tcp.local", c.in)});
    const auto& kept = st.devices.at("k._tavorinex._tcp.local")->TXT;
    // Must stop the test here, because the next check dereferences the optional.
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(*kept, std::vector<std::string>(c.in.begin(), c.in.begin() + static_cast<long>(c.kept)))
        << c.name;
  }
}

}  // namespace
}  // namespace tf
