/*
 * Checks how DNS records are merged into the device and host tables, both through State::handle
 * and by calling merge on a bare Record. Small builders make the records of a datagram, and show
 * turns a device into one line of text, so whole tables can be compared as sorted strings. The
 * tests go from fixed sequences of datagrams, to which merges count as a change, to random
 * datagrams compared with a plain model, and end with refused addresses and the budget for TXT
 * strings. Devices come from PTR records, details attach to devices by lower-case key, and
 * addresses reach a device through its host name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "state/state.h"
#include "text/text.h"

namespace tf {
namespace {

rr ptrRecord(std::string owner, std::string target) {
  rr r;
  r.Name = std::move(owner);
  r.Type = typePTR;
  r.PTR = std::move(target);
  return r;
}
rr srvRecord(std::string owner, std::string target, uint16_t port) {
  rr r;
  r.Name = std::move(owner);
  r.Type = typeSRV;
  r.Target = std::move(target);
  r.Port = port;
  return r;
}
rr txtRecord(std::string owner, std::vector<std::string> strings) {
  rr r;
  r.Name = std::move(owner);
  r.Type = typeTXT;
  r.TXT = std::move(strings);
  return r;
}
// An empty optional stands for an A record that carried no usable address, which the merge has to
// skip.
rr aRecord(std::string owner, std::optional<std::array<uint8_t, 4>> ip) {
  rr r;
  r.Name = std::move(owner);
  r.Type = typeA;
  r.IP = ip;
  return r;
}
// Carries a name and a type but no data, so all it can do is mark the device of that name as seen.
rr otherRecord(std::string owner, uint16_t type) {
  rr r;
  r.Name = std::move(owner);
  r.Type = type;
  return r;
}

using Datagram = std::vector<rr>;
using IPv4 = std::array<uint8_t, 4>;

const std::string wled = "_wled._tcp.local";
const std::string tavorinex = "_tavorinex._tcp.local";
// Already in lower case, as it serves both as the expected device key and as the owner of detail
// records.
const std::string room = "living room._wled._tcp.local";
const IPv4 ip57{192, 168, 1, 57};
const IPv4 ip58{192, 168, 1, 58};

// Absent TXT prints as "null" and a TXT holding one empty string prints as "[]", so the two can be
// told apart. LastSeen is left out because it depends on the clock; tests that need it read it
// separately.
std::string show(const Device& d) {
  std::string s = d.ID + "|" + d.Instance + "|" + d.Name + "|" + d.Service + "|" + d.Host + "|" + d.IP + "|" +
                  std::to_string(d.Port) + "|";
  if (!d.TXT) {
    s += "null";
  } else {
    for (const auto& t : *d.TXT) s += "[" + t + "]";
  }
  return s + (d.Online ? "|online" : "|offline");
}

// Every device sorted by ID, and every host entry.
std::vector<std::string> showDevices(const State& st) {
  return st.read([](const Record& r) {
    std::vector<std::string> out;
    for (const auto& [id, d] : r.devices) {
      // The map key and the ID inside the device are two copies of one value and must agree.
      EXPECT_EQ(id, d->ID);
      out.push_back(show(*d));
    }
    std::sort(out.begin(), out.end());
    return out;
  });
}
std::vector<std::string> showHosts(const State& st) {
  return st.read([](const Record& r) {
    std::vector<std::string> out;
    for (const auto& [name, ip] : r.hosts) out.push_back(name + "=" + ip);
    std::sort(out.begin(), out.end());
    return out;
  });
}
int64_t lastSeenOf(const State& st, const std::string& id) {
  return st.read([&](const Record& r) { return r.devices.at(id)->LastSeen; });
}

// Marks every device offline and unseen, as the end of a scan cycle would,
// so that the next call shows which devices it marks.
void markAllUnseen(State& st) {
  st.change([](Record& r) {
    for (auto& [id, d] : r.devices) {
      d->Online = false;
      d->LastSeen = 0;
    }
    // True counts as a shown change and moves the list version, so a test that compares versions
    // must not call this in between.
    return true;
  });
}

// Each case gives the tables expected after its last datagram. As all devices are marked offline
// just before it, "online" in an expected line means that the last datagram named the device, and
// "offline" that it did not, even if it brought a new address for the device's host.
TEST(Handle, Table) {
  struct Case {
    const char* name;
    std::vector<Datagram> datagrams;  // devices are marked unseen before the last one
    // Lines in the format of show, in sorted order, because they are compared with the sorted
    // output of showDevices.
    std::vector<std::string> devices;
    std::vector<std::string> hosts;
  };
  // A PTR anywhere in a datagram creates its device before details are applied, so an SRV ahead of
  // it still counts; details in an earlier datagram than the PTR are lost. The instance text ends
  // at the first "._" unless that is at position 0: "A._b._wled._tcp.local" gives "A", while "._x"
  // stays whole since the cut would leave nothing. An address, once learnt, stays with the device
  // when its host is cleared or changed to a name not yet known.
  const Case cases[] = {
      {"device from a PTR record",
       {{ptrRecord(wled, "Living Room._wled._tcp.local")}},
       {room + "|Living Room|Living Room|wled|||0|null|online"},
       {}},
      {"full answer in one datagram",
       {{ptrRecord(tavorinex, "Desk._tavorinex._tcp.local"),
         srvRecord("desk._tavorinex._tcp.local", "desk.local", 80),
         txtRecord("desk._tavorinex._tcp.local", {"mac=a0b1", "v=2.0"}), aRecord("desk.local", ip57)}},
       {"desk._tavorinex._tcp.local|Desk|Desk|tavorinex|desk.local|192.168.1.57|80|[mac=a0b1][v=2.0]|online"},
       {"desk.local=192.168.1.57"}},
      {"details before the PTR, address after them",
       {{srvRecord(room, "h.local", 8080), txtRecord(room, {""}),
         ptrRecord(wled, "Living Room._wled._tcp.local"), aRecord("h.local", ip57)}},
       {room + "|Living Room|Living Room|wled|h.local|192.168.1.57|8080|[]|online"},
       {"h.local=192.168.1.57"}},
      {"target without the separator",
       {{ptrRecord(wled, "Porch.local")}},
       {"porch.local|Porch.local|Porch.local|wled|||0|null|online"},
       {}},
      {"separator at the start is not a cut",
       {{ptrRecord(wled, "._x")}},
       {"._x|._x|._x|wled|||0|null|online"},
       {}},
      {"cut at the first separator",
       {{ptrRecord(wled, "A._b._wled._tcp.local")}},
       {"a._b._wled._tcp.local|A|A|wled|||0|null|online"},
       {}},
      {"key lower-cased beyond ASCII",
       {{ptrRecord(wled, "\xC3\x89T\xC3\x89._wled._tcp.local")}},
       {"\xC3\xA9t\xC3\xA9._wled._tcp.local|\xC3\x89T\xC3\x89|\xC3\x89T\xC3\x89|wled|||0|null|online"},
       {}},
      {"empty target", {{ptrRecord(tavorinex, "")}}, {"|||tavorinex|||0|null|online"}, {}},
      {"other service ignored",
       {{ptrRecord("_http._tcp.local", "x._http._tcp.local"), ptrRecord("_wled._udp.local", "y")}},
       {},
       {}},
      {"same instance in another case keeps the first text",
       {{ptrRecord(wled, "Living Room._wled._tcp.local")}, {ptrRecord(wled, "LIVING ROOM._wled._tcp.local")}},
       {room + "|Living Room|Living Room|wled|||0|null|online"},
       {}},
      {"pre-2.0 device becomes current",
       {{ptrRecord(wled, "K")}, {ptrRecord(tavorinex, "K")}},
       {"k|K|K|tavorinex|||0|null|online"},
       {}},
      {"current device never goes back",
       {{ptrRecord(tavorinex, "K")}, {ptrRecord(wled, "K")}},
       {"k|K|K|tavorinex|||0|null|online"},
       {}},
      {"details for an unknown instance are dropped",
       {{srvRecord(room, "h.local", 80), txtRecord(room, {"a=1"})},
        {ptrRecord(wled, "Living Room._wled._tcp.local")}},
       {room + "|Living Room|Living Room|wled|||0|null|online"},
       {}},
      {"address in a later datagram, not marking online",
       {{ptrRecord(wled, "Living Room._wled._tcp.local"), srvRecord(room, "h.local", 80)},
        {aRecord("h.local", ip57)}},
       {room + "|Living Room|Living Room|wled|h.local|192.168.1.57|80|null|offline"},
       {"h.local=192.168.1.57"}},
      {"address known before the host",
       {{aRecord("h.local", ip57)},
        {ptrRecord(wled, "Living Room._wled._tcp.local")},
        {srvRecord(room, "h.local", 80)}},
       {room + "|Living Room|Living Room|wled|h.local|192.168.1.57|80|null|online"},
       {"h.local=192.168.1.57"}},
      {"address changes",
       {{ptrRecord(wled, "Living Room._wled._tcp.local"), srvRecord(room, "h.local", 80),
         aRecord("h.local", ip57)},
        {aRecord("h.local", ip58)}},
       {room + "|Living Room|Living Room|wled|h.local|192.168.1.58|80|null|offline"},
       {"h.local=192.168.1.58"}},
      {"later address in one datagram wins",
       {{aRecord("h.local", ip57), aRecord("h.local", ip58)}},
       {},
       {"h.local=192.168.1.58"}},
      {"A record without an address ignored",
       {{aRecord("h.local", ip57)}, {aRecord("h.local", std::nullopt), aRecord("g.local", std::nullopt)}},
       {},
       {"h.local=192.168.1.57"}},
      {"short SRV clears host and port, keeps the address",
       {{ptrRecord(wled, "Living Room._wled._tcp.local"), srvRecord(room, "h.local", 80),
         aRecord("h.local", ip57)},
        {srvRecord(room, "", 0)}},
       {room + "|Living Room|Living Room|wled||192.168.1.57|0|null|online"},
       {"h.local=192.168.1.57"}},
      {"host changed to an unknown name keeps the address",
       {{ptrRecord(wled, "Living Room._wled._tcp.local"), srvRecord(room, "h.local", 80),
         aRecord("h.local", ip57)},
        {srvRecord(room, "new.local", 81)}},
       {room + "|Living Room|Living Room|wled|new.local|192.168.1.57|81|null|online"},
       {"h.local=192.168.1.57"}},
      {"then the new name's address arrives",
       {{ptrRecord(wled, "Living Room._wled._tcp.local"), srvRecord(room, "h.local", 80),
         aRecord("h.local", ip57)},
        {srvRecord(room, "new.local", 81)},
        {aRecord("new.local", ip58)}},
       {room + "|Living Room|Living Room|wled|new.local|192.168.1.58|81|null|offline"},
       {"h.local=192.168.1.57", "new.local=192.168.1.58"}},
      {"host changed to another known name",
       {{aRecord("h.local", ip57), aRecord("g.local", ip58)},
        {ptrRecord(wled, "Living Room._wled._tcp.local"), srvRecord(room, "h.local", 80)},
        {srvRecord(room, "g.local", 80)}},
       {room + "|Living Room|Living Room|wled|g.local|192.168.1.58|80|null|online"},
       {"g.local=192.168.1.58", "h.local=192.168.1.57"}},
      {"address reaches every device of the host",
       {{ptrRecord(wled, "A"), ptrRecord(tavorinex, "B"), srvRecord("a", "h.local", 1),
         srvRecord("b", "h.local", 2)},
        {aRecord("h.local", ip57)}},
       {"a|A|A|wled|h.local|192.168.1.57|1|null|offline",
        "b|B|B|tavorinex|h.local|192.168.1.57|2|null|offline"},
       {"h.local=192.168.1.57"}},
      {"empty host never takes the root's address",
       {{ptrRecord(wled, "A"), srvRecord("a", "", 0), aRecord("", ip57)}},
       {"a|A|A|wled|||0|null|online"},
       {"=192.168.1.57"}},
      {"TXT replaced as a whole",
       {{ptrRecord(wled, "A"), txtRecord("a", {"x=1", "y=2"})}, {txtRecord("a", {"z=3"})}},
       {"a|A|A|wled|||0|[z=3]|online"},
       {}},
      {"TXT with no strings is absent",
       {{ptrRecord(wled, "A"), txtRecord("a", {"x=1"})}, {txtRecord("a", {})}},
       {"a|A|A|wled|||0|null|online"},
       {}},
      {"other record types mark the device seen",
       {{ptrRecord(wled, "A"), srvRecord("a", "h.local", 80), txtRecord("a", {"x"})}, {otherRecord("a", 28)}},
       {"a|A|A|wled|h.local||80|[x]|online"},
       {}},
      {"a record naming no device changes nothing",
       {{ptrRecord(wled, "A")}, {otherRecord("b", 28), srvRecord("b", "h.local", 80)}},
       {"a|A|A|wled|||0|null|offline"},
       {}},
  };
  for (const auto& c : cases) {
    State st;
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
      // With a single datagram the table is still empty here, so this matters for cases of two or
      // more.
      if (i + 1 == c.datagrams.size()) markAllUnseen(st);
      // The clock readings around the call bracket the time stamp that the merge takes from the
      // clock itself.
      const int64_t before = nowMillis();
      st.handle(c.datagrams[i]);
      const int64_t after = nowMillis();
      st.read([&](const Record& r) {
        for (const auto& [id, d] : r.devices) {
          // Zero is what markAllUnseen left, so this device was not named by the last datagram and
          // has no new stamp to check.
          if (d->LastSeen == 0) continue;
          EXPECT_TRUE(d->Online) << c.name;
          // Earlier rounds are skipped: a device named in the first datagram but not in the second
          // rightly keeps a stamp older than this round's start.
          if (i + 1 == c.datagrams.size()) {
            EXPECT_GE(d->LastSeen, before) << c.name;
            EXPECT_LE(d->LastSeen, after) << c.name;
          }
        }
      });
    }
    EXPECT_EQ(showDevices(st), c.devices) << c.name;
    EXPECT_EQ(showHosts(st), c.hosts) << c.name;
  }
}

// The two devices are reached in different ways, A by a PTR and b by a record it owns, and must
// still get the same clock reading. Setting both to 0 first rules out a match left over from the
// first call, and the check against 0 rules out that neither was touched.
TEST(Handle, OneTimeStampPerCall) {
  State st;
  st.handle(Datagram{ptrRecord(wled, "A"), ptrRecord(wled, "B")});
  markAllUnseen(st);
  st.handle(Datagram{ptrRecord(wled, "A"), otherRecord("b", 28)});
  EXPECT_NE(lastSeenOf(st, "a"), 0);
  EXPECT_EQ(lastSeenOf(st, "a"), lastSeenOf(st, "b"));
}

// Callers may hold a pointer to a device while others are added, so growing the table must not
// move it. 200 more devices are enough to make a container that stores its elements inline
// reallocate.
TEST(Handle, DevicesStayAtTheirAddress) {
  State st;
  st.handle(Datagram{ptrRecord(wled, "A")});
  const auto address = [&] { return st.read([](const Record& r) { return r.devices.at("a").get(); }); };
  const Device* first = address();
  for (int i = 0; i < 200; ++i) st.handle(Datagram{ptrRecord(wled, "D" + std::to_string(i))});
  EXPECT_EQ(address(), first);
  // Reads through the pointer taken before the growth, so the old object must still be alive and
  // not just compare equal.
  EXPECT_EQ(st.read([&](const Record&) { return first->ID; }), "a");
}

// The merge reports a change exactly when the device list would show
// something new. Each case merges its datagrams at one millisecond, then the
// last one again at the same or a later millisecond.
TEST(Merge, ReportsOnlyWhatTheListShows) {
  struct Case {
    const char* name;
    // An empty datagram in this list is not merged; it stands for the end of a scan and sets every
    // device offline.
    std::vector<Datagram> before;  // merged at millisecond 1000
    Datagram last;
    int64_t at;  // when `last` is merged
    bool shown;
  };
  // Leaves device "a" with host, port, TXT and address all set, so that sending it again at the
  // same millisecond has nothing new to bring.
  const Datagram full = {ptrRecord(wled, "A"), srvRecord("a", "h.local", 80), txtRecord("a", {"x=1"}),
                         aRecord("h.local", ip57)};
  // Naming a device later is a change in itself, as its last-seen time goes from 1000 to 1001. An
  // A record does not mark a device seen, so repeating a known address at 1001 reports nothing,
  // and neither does an address for a host that no device uses, although the host table grows.
  const Case cases[] = {
      {"new device", {}, {ptrRecord(wled, "A")}, 1000, true},
      {"same answer, same millisecond", {full}, full, 1000, false},
      {"same answer later: lastSeen moves", {full}, full, 1001, true},
      {"any record naming a device, later", {full}, {otherRecord("a", 28)}, 1001, true},
      {"any record naming a device, same millisecond", {full}, {otherRecord("a", 28)}, 1000, false},
      {"address of an unused host", {full}, {aRecord("other.local", ip58)}, 1001, false},
      {"same address of a used host", {full}, {aRecord("h.local", ip57)}, 1001, false},
      {"new address of a used host", {full}, {aRecord("h.local", ip58)}, 1001, true},
      {"record naming no device", {full}, {srvRecord("b", "h.local", 80), otherRecord("b", 28)}, 1001, false},
      {"other service", {full}, {ptrRecord("_http._tcp.local", "A")}, 1001, false},
      {"new TXT, same millisecond", {full}, {txtRecord("a", {"x=2"})}, 1000, true},
      {"TXT emptied, same millisecond", {full}, {txtRecord("a", {})}, 1000, true},
      {"new port, same millisecond", {full}, {srvRecord("a", "h.local", 81)}, 1000, true},
      {"new host, same millisecond", {full}, {srvRecord("a", "g.local", 80)}, 1000, true},
      {"pre-2.0 becomes current, same millisecond", {full}, {ptrRecord(tavorinex, "A")}, 1000, true},
      {"current never goes back", {{ptrRecord(tavorinex, "A")}}, {ptrRecord(wled, "A")}, 1000, false},
      {"back online, same millisecond", {full, {}}, {otherRecord("a", 28)}, 1000, true},
  };
  for (const auto& c : cases) {
    Record r;
    for (const auto& d : c.before) {
      if (d.empty()) {
        for (auto& [id, device] : r.devices) device->Online = false;  // as the end of a scan
      } else {
        merge(r, d, 1000);
      }
    }
    // The return value is what is tested: true when the list would look different.
    EXPECT_EQ(merge(r, c.last, c.at), c.shown) << c.name;
  }
}

// Only counted changes move the list version.
TEST(State, ListVersionCountsShownChanges) {
  State st;
  const auto version = [&] { return st.read([](const Record& r) { return r.listVersion(); }); };
  EXPECT_EQ(version(), 0u);
  // handle passes on the merge's verdict, and the version goes up by one for the whole call, not
  // for each field that changed.
  EXPECT_TRUE(st.handle(Datagram{ptrRecord(wled, "A")}));
  EXPECT_EQ(version(), 1u);
  // The address is stored, but no device has this host, so the list looks the same and the version
  // stays.
  EXPECT_FALSE(st.handle(Datagram{aRecord("h.local", ip57)}));
  EXPECT_EQ(version(), 1u);
  // The callback decides: what it returns is what change returns, and false leaves the version
  // alone even though the record was written to.
  EXPECT_FALSE(st.change([](Record& r) {
    r.lastPoll = Clock::now();
    return false;
  }));
  EXPECT_EQ(version(), 1u);
  EXPECT_TRUE(st.change([](Record& r) {
    r.scanning = true;
    return true;
  }));
  EXPECT_EQ(version(), 2u);
}

// A reference model of the merge, plain enough to check by reading: every
// pass over the whole list, and the address pass over the whole table on
// every call. The real merge, which skips work it can prove unneeded, must
// give the same tables after every call.
struct Model {
  std::map<std::string, Device> devices;
  std::map<std::string, std::string> hosts;

  void handle(const Datagram& records) {
    // The host table is filled in order, so the later of two addresses for one name wins. Devices
    // read it in the last pass, after all records are in.
    for (const rr& r : records) {
      if (r.Type == typeA && r.IP) {
        hosts[r.Name] = std::to_string((*r.IP)[0]) + "." + std::to_string((*r.IP)[1]) + "." +
                        std::to_string((*r.IP)[2]) + "." + std::to_string((*r.IP)[3]);
      }
    }
    for (const rr& r : records) {
      if (r.Type != typePTR) continue;
      std::string service = r.Name == wled ? "wled" : r.Name == tavorinex ? "tavorinex" : "";
      if (service.empty()) continue;
      // The target is lower-cased here, but its original spelling is kept for the instance and the
      // name.
      const std::string key = lowerCase(r.PTR);
      // A known device is not built again, so "LIVING ROOM" arriving after "Living Room" leaves
      // the first spelling in place.
      if (!devices.count(key)) {
        Device d;
        const size_t cut = r.PTR.find("._");
        d.Instance = cut != std::string::npos && cut > 0 ? r.PTR.substr(0, cut) : r.PTR;
        d.ID = key;
        d.Name = d.Instance;
        d.Service = service;
        devices[key] = d;
      }
      Device& d = devices[key];
      // The step goes one way: a device first seen as wled becomes tavorinex, and a later wled PTR
      // leaves it so.
      if (service == "tavorinex") d.Service = service;
      d.Online = true;
    }
    // Has to run after the PTR pass, so that details standing ahead of their PTR in the same
    // datagram find the device.
    for (const rr& r : records) {
      // The owner is looked up as it stands, without lower-casing, so records must come with
      // lower-case owners to match a key.
      auto it = devices.find(r.Name);
      if (it == devices.end()) continue;
      Device& d = it->second;
      // No strings means no TXT at all, while a single empty string is kept as a value. The new
      // list replaces the old one and is not added to it.
      if (r.Type == typeTXT) d.TXT = r.TXT.empty() ? std::nullopt : std::optional(r.TXT);
      if (r.Type == typeSRV) {
        d.Host = r.Target;
        d.Port = r.Port;
      }
      d.Online = true;
    }
    for (auto& [id, d] : devices) {
      // A device without a host must not pick up an address stored under the empty name. An
      // unknown host leaves the IP as it was, so the last known address survives.
      if (!d.Host.empty() && hosts.count(d.Host)) d.IP = hosts[d.Host];
    }
  }
};

// Draws from very small pools, so the same names meet again and again: two spellings of one
// instance, empty names, a service that is ignored, and an owner "e" that no target creates. After
// each call both tables must match the model, so an error is caught at the call that causes it.
TEST(Handle, SameAsWalkingEverythingEveryTime) {
  const std::vector<std::string> owners = {wled, tavorinex, "_http._tcp.local"};
  const std::vector<std::string> targets = {
      "A._wled._tcp.local", "a._wled._tcp.local", "B", "C._tavorinex._tcp.local", "d", ""};
  const std::vector<std::string> instances = {
      "a._wled._tcp.local", "b", "c._tavorinex._tcp.local", "d", "", "e"};
  const std::vector<std::string> hostNames = {"h1.local", "h2.local", "h3.local", ""};
  // All three are addresses the merge accepts, as the model takes every address it is given.
  const std::vector<IPv4> addresses = {ip57, ip58, {10, 0, 0, 1}};
  // 20 runs of 300 calls each. The seed and call number in a failure message are enough to replay
  // it with the same build.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    // The list must not be empty, as the remainder would divide by zero.
    const auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
    State st;
    Model model;
    for (int call = 0; call < 300; ++call) {
      Datagram records;
      const auto n = 1 + rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        // Six equally likely values, two of which give an A record, so addresses are twice as
        // common as any other type.
        switch (rng() % 6) {
          case 0:
            records.push_back(ptrRecord(pick(owners), pick(targets)));
            break;
          case 1:
            records.push_back(srvRecord(pick(instances), pick(hostNames), static_cast<uint16_t>(rng() % 3)));
            break;
          case 2:
            // Half of these carry no strings, so that clearing a TXT is tried about as often as
            // setting one.
            records.push_back(txtRecord(pick(instances),
                                        rng() % 2 ? std::vector<std::string>{} : std::vector{pick(targets)}));
            break;
          case 3:
          case 4:
            records.push_back(
                aRecord(pick(hostNames), rng() % 5 ? std::optional(pick(addresses)) : std::nullopt));
            break;
          default:
            records.push_back(otherRecord(pick(instances), 28));
        }
      }
      // Both sides go offline before each call, so a device shown online was named by this very
      // datagram. Otherwise nearly all would soon be online for good and a missed mark would not
      // show.
      markAllUnseen(st);
      for (auto& [id, d] : model.devices) d.Online = false;
      st.handle(records);
      model.handle(records);

      std::vector<std::string> expected;
      for (const auto& [id, d] : model.devices) expected.push_back(show(d));
      // The map is ordered by ID, but the rendered lines sort differently: the empty ID comes
      // first in the map, while its line starts with "|", which sorts after the letters. Sorting
      // again gives the order of showDevices.
      std::sort(expected.begin(), expected.end());
      // Stops at the first difference, since the calls after it would mostly repeat the same one.
      ASSERT_EQ(showDevices(st), expected) << "seed " << seed << " call " << call;
      std::vector<std::string> expectedHosts;
      // Needs no sort: the model's map is ordered by name, and with these host names adding "="
      // and the address keeps that order, the empty name staying first.
      for (const auto& [name, ip] : model.hosts) expectedHosts.push_back(name + "=" + ip);
      ASSERT_EQ(showHosts(st), expectedHosts) << "seed " << seed << " call " << call;
    }
  }
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

rr aFor(std::string host, IPv4 ip) { return aRecord(std::move(host), ip); }

// Addresses learnt from A records: blocks that are never a controller and
// the computer's own addresses are not taken; any other address is, on the
// computer's subnets or not (a reflector relays controllers of other ones).
TEST(Handle, AddressesFromARecordsChecked) {
  struct Case {
    IPv4 ip;
    bool taken;
  };
  const Case cases[] = {
      {{127, 0, 0, 1}, false},      {{127, 255, 255, 254}, false}, {{0, 0, 0, 0}, false},
      {{0, 1, 2, 3}, false},        {{224, 0, 0, 251}, false},     {{239, 255, 255, 250}, false},
      {{240, 0, 0, 1}, false},      {{255, 255, 255, 255}, false}, {{192, 168, 1, 10}, false},  // own
      {{10, 0, 7, 2}, false},                                                                   // own
      {{192, 168, 1, 57}, true},    {{10, 240, 1, 1}, true},       {{1, 0, 0, 0}, true},
      {{126, 255, 255, 255}, true}, {{128, 0, 0, 0}, true},        {{223, 255, 255, 255}, true},
      {{169, 254, 3, 4}, true},
  };
  for (const auto& c : cases) {
    const std::string ip = std::to_string(c.ip[0]) + "." + std::to_string(c.ip[1]) + "." +
                           std::to_string(c.ip[2]) + "." + std::to_string(c.ip[3]);
    State st;
    st.change([](Record& r) {
      // Each address is one number with the first octet in the top byte: 0xC0, 0xA8, 0x01, 0x0A
      // are 192, 168, 1, 10. This is set before the first datagram because the merge compares
      // against it when the A record comes in.
      r.ownAddresses = {0xC0A8010A, 0x0A000702};  // 192.168.1.10, 10.0.7.2
      return false;
    });
    st.handle(Datagram{ptrRecord(wled, "Living Room._wled._tcp.local"), srvRecord(room, "h.local", 80),
                       aFor("h.local", c.ip)});
    // A later record for the same name cannot turn a taken address into a refused one.
    st.handle(Datagram{aFor("h.local", {127, 0, 0, 1})});
    // A refused address must show up nowhere: no entry in the host table and an empty IP on the
    // device, though its SRV was taken as usual.
    const std::string expected = c.taken ? ip : "";
    EXPECT_EQ(showHosts(st), c.taken ? std::vector<std::string>{"h.local=" + ip} : std::vector<std::string>{})
        << ip;
    EXPECT_EQ(st.read([](const Record& r) { return r.devices.at(room)->IP; }), expected) << ip;
  }
}

// TXT strings count against the kept-text budget: an address's share ends
// the instances of one peer, not those of the controllers beside it, and a
// controller sending its strings again keeps them.
TEST(Handle, TxtWithinTheKeptTextBudget) {
  State st;
  // 4000 bytes stay under the 4 KiB limit of a single TXT record, so whatever is left out below is
  // due to the budget.
  const std::string big(4000, 'x');
  // A string costs its length plus one, here 4001, so this is the number of whole strings that one
  // address can have kept.
  const size_t fitting = keptTextShare / (big.size() + 1);
  const size_t flood = fitting + 20;
  // All these instances point to one host and so to one address, which makes them draw on the same
  // share; the last 20 find it used up.
  for (size_t i = 0; i < flood; ++i) {
    const std::string id = "f" + std::to_string(i) + "._wled._tcp.local";
    st.handle(Datagram{ptrRecord(wled, id), srvRecord(id, "flood.local", 80), txtRecord(id, {big}),
                       aFor("flood.local", {10, 0, 0, 66})});
  }
  st.handle(Datagram{ptrRecord(wled, "Real._wled._tcp.local"),
                     srvRecord("real._wled._tcp.local", "real.local", 80),
                     txtRecord("real._wled._tcp.local", {"v=2", big}), aFor("real.local", {10, 0, 0, 7})});
  // Copies the lists out, so the checks below work on values of their own and not on references
  // into the state.
  const auto txts = st.read([](const Record& r) {
    std::map<std::string, std::optional<std::vector<std::string>>> out;
    for (const auto& [id, d] : r.devices) out[id] = d->TXT;
    return out;
  });
  size_t kept = 0;
  for (const auto& [id, txt] : txts) {
    // Counts the flood's instances alone; the controller's ID starts with "r".
    if (id.starts_with("f") && txt) ++kept;
  }
  EXPECT_EQ(kept, fitting);
  const auto real = txts.at("real._wled._tcp.local");
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(*real, (std::vector<std::string>{"v=2", big}));
  const auto used = st.read([](const Record& r) { return r.kept; });
  EXPECT_LE(used.byAddress.at("10.0.0.66"), keptTextShare);
  // "v=2" costs 3 + 1 = 4 and the long string 4000 + 1, so the controller is charged 4005 in all.
  EXPECT_EQ(used.byAddress.at("10.0.0.7"), 4 + big.size() + 1);
  // The parts add up to the total, so strings that were left out are charged neither to the
  // address nor to the whole.
  EXPECT_EQ(used.total, used.byAddress.at("10.0.0.66") + used.byAddress.at("10.0.0.7"));

  // A flood instance that fits sends the same strings again: still kept;
  // one that was left out stays out; an empty TXT record frees its share.
  st.handle(Datagram{txtRecord("f0._wled._tcp.local", {big})});
  st.handle(Datagram{txtRecord("f" + std::to_string(flood - 1) + "._wled._tcp.local", {big})});
  EXPECT_TRUE(st.read([](const Record& r) { return r.devices.at("f0._wled._tcp.local")->TXT.has_value(); }));
  EXPECT_FALSE(st.read([&](const Record& r) {
    return r.devices.at("f" + std::to_string(flood - 1) + "._wled._tcp.local")->TXT.has_value();
  }));
  // Gives back 4001 bytes, exactly what the instance left out before needs, so the same record
  // that was refused above is now kept.
  st.handle(Datagram{txtRecord("f0._wled._tcp.local", {})});
  st.handle(Datagram{txtRecord("f" + std::to_string(flood - 1) + "._wled._tcp.local", {big})});
  EXPECT_TRUE(st.read([&](const Record& r) {
    return r.devices.at("f" + std::to_string(flood - 1) + "._wled._tcp.local")->TXT.has_value();
  }));
}

// The total budget bounds all peers together, whatever their addresses.
TEST(Handle, TxtTotalBounded) {
  State st;
  const std::string big(4000, 'x');
  // Each instance has its own host and address, so none comes near the share of one address.
  // Together they ask for 600 × 4001 = 2,400,600 bytes, which has to be more than the total budget
  // for the final count to hold.
  for (uint32_t i = 0; i < 600; ++i) {
    const std::string id = "t" + std::to_string(i) + "._wled._tcp.local";
    const std::string host = "h" + std::to_string(i) + ".local";
    // The number is spread over the last two octets to keep the addresses distinct: 599 is 2 × 256
    // + 87 and gives 10.1.2.87.
    st.handle(Datagram{ptrRecord(wled, id), srvRecord(id, host, 80), txtRecord(id, {big}),
                       aFor(host, {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})});
  }
  const auto [total, kept] = st.read([](const Record& r) {
    size_t n = 0, bytes = 0;
    for (const auto& [id, d] : r.devices) {
      if (!d->TXT) continue;
      ++n;
      // Counts again from the strings themselves, by the same rule of length plus one, to show
      // that the running total has not drifted from what the devices really hold.
      for (const auto& s : *d->TXT) bytes += s.size() + 1;
    }
    EXPECT_EQ(bytes, r.kept.total);
    return std::pair{r.kept.total, n};
  });
  EXPECT_LE(total, keptTextBudget);
  // All strings have the same cost, so the budget fills until less than one of them would fit, and
  // the whole-number division gives that count.
  EXPECT_EQ(kept, keptTextBudget / (big.size() + 1));
}

}  // namespace
}  // namespace tf
