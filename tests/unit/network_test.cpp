// The network report: the cause decided from the counts, the counts kept
// across cycles by interface, and the reply of GET /api/network.
#include <gtest/gtest.h>

#include "app/app.h"
#include "discovery/sockets.h"
#include "replies.h"

namespace tf {
namespace {

// One interface's counts since start-up and of the latest cycle.
struct Counts {
  // The cases below fill these by position, so the order of the fields matters: {40, 30, 4, 0, 8}
  // is 40 sent, 30 heard and 4 answers since start-up, then 0 sent and 8 refused in the latest
  // cycle.
  uint64_t sent = 0;
  uint64_t heard = 0;
  uint64_t answers = 0;
  uint64_t cycleSent = 0;
  uint64_t cycleFailed = 0;
};

// Fills the report directly instead of through beginNetworkCycle and addTally, so a case can hold
// any mix of counts. The cause keeps its default, since nothing here decides it.
NetworkReport report(uint64_t cycles, std::initializer_list<Counts> interfaces) {
  NetworkReport n;
  n.cycles = cycles;
  uint32_t ip = 0x0A000001;
  for (const auto& c : interfaces) {
    InterfaceReport r;
    // The size is read before the push_back, so the first interface is eth0 and the second eth1.
    r.name = "eth" + std::to_string(n.interfaces.size());
    r.ip = ip++;
    r.sent = c.sent;
    r.heard = c.heard;
    r.answers = c.answers;
    r.cycleSent = c.cycleSent;
    r.cycleFailed = c.cycleFailed;
    n.interfaces.push_back(r);
  }
  return n;
}

TEST(NetworkCause, FirstThatHolds) {
  using enum NetworkCause;
  struct Case {
    const char* name;
    NetworkReport report;
    // Handed to decideCause as its second argument. It turns "heard, no answer" from noanswer into
    // none, but leaves nointerface, blocked and silent as they are.
    bool listed;
    NetworkCause want;
  };
  // The counts of all interfaces are weighed together. With {10, 0, 0, 3, 5} five sends were
  // refused but three went out, so blocked does not hold; nothing was heard in two cycles, so the
  // cause is silent. The same silence after one cycle still gives none.
  const Case cases[] = {
      {"before the first cycle ends", report(0, {}), false, none},
      {"before the first cycle ends, all refused", report(0, {{0, 0, 0, 0, 5}}), false, none},
      {"no usable interface", report(1, {}), false, nointerface},
      {"no usable interface, devices listed by address", report(3, {}), true, nointerface},
      {"every send refused", report(1, {{0, 0, 0, 0, 8}}), false, blocked},
      {"every send refused on both", report(2, {{0, 0, 0, 0, 8}, {0, 0, 0, 0, 8}}), false, blocked},
      {"refused now, sent and heard before", report(5, {{40, 30, 4, 0, 8}}), true, blocked},
      {"its socket did not open", report(1, {{0, 0, 0, 0, 1}}), false, blocked},
      {"one refused, the other answered", report(2, {{0, 0, 0, 0, 8}, {16, 9, 2, 8, 0}}), false, none},
      {"one refused, the other silent", report(2, {{0, 0, 0, 0, 8}, {16, 0, 0, 8, 0}}), false, silent},
      {"one refused, the other hears others' questions", report(2, {{0, 0, 0, 0, 8}, {16, 5, 0, 8, 0}}),
       false, noanswer},
      {"some sends refused, some not", report(2, {{10, 0, 0, 3, 5}}), false, silent},
      {"nothing sent and nothing refused", report(2, {{0, 0, 0, 0, 0}}), false, none},
      {"silent after one cycle only", report(1, {{8, 0, 0, 8, 0}}), false, none},
      {"silent after two cycles", report(2, {{16, 0, 0, 8, 0}}), false, silent},
      {"silent on both interfaces", report(4, {{30, 0, 0, 8, 0}, {30, 0, 0, 8, 0}}), false, silent},
      {"silent while devices are listed", report(2, {{16, 0, 0, 8, 0}}), true, silent},
      {"one interface hears, the other not", report(2, {{16, 0, 0, 8, 0}, {16, 3, 0, 8, 0}}), false,
       noanswer},
      {"heard, no answer", report(1, {{8, 12, 0, 8, 0}}), false, noanswer},
      {"heard, no answer, devices listed", report(3, {{24, 12, 0, 8, 0}}), true, none},
      {"answered", report(1, {{8, 12, 2, 8, 0}}), false, none},
      {"answered on the second interface", report(2, {{16, 4, 0, 8, 0}, {16, 9, 1, 8, 0}}), false, none},
  };
  // Names are compared rather than enum values, so a failure prints readable causes next to the
  // case's name.
  for (const auto& c : cases)
    EXPECT_EQ(causeName(decideCause(c.report, c.listed)), causeName(c.want)) << c.name;
}

TEST(NetworkCause, DecidedAtTheEndOfEachCycle) {
  NetworkReport n = report(0, {{0, 0, 0, 0, 0}});
  InterfaceTally refused;
  refused.name = "eth0";
  refused.ip = 0x0A000001;
  refused.failed = 4;
  refused.lastSend = "Operation not permitted";
  addTally(n, refused);
  // Adding a tally changes counts only; the cause moves when endNetworkCycle runs.
  EXPECT_EQ(n.cause, NetworkCause::none);
  endNetworkCycle(n, false);
  EXPECT_EQ(n.cycles, 1u);
  EXPECT_EQ(n.cause, NetworkCause::blocked);
  // A new cycle whose sends succeed is no longer blocked, though the counts
  // since start-up still hold the refusals.
  beginNetworkCycle(n, std::vector<InterfaceKey>{{"eth0", 0x0A000001, 24}});
  InterfaceTally sent;
  sent.name = "eth0";
  sent.ip = 0x0A000001;
  // Six sends in the second cycle rule out blocked, and with nothing heard by the end of two
  // cycles the cause becomes silent.
  sent.sent = 6;
  sent.lastSend = "";
  addTally(n, sent);
  endNetworkCycle(n, false);
  EXPECT_EQ(n.cycles, 2u);
  EXPECT_EQ(n.cause, NetworkCause::silent);
}

// An empty lastSend is a send that succeeded, a text is the error of one that failed, and nullopt
// leaves the entry's sendError untouched. The failed and answers counts stay at their defaults.
InterfaceTally tally(std::string name, uint32_t ip, uint64_t sent, uint64_t heard,
                     std::optional<std::string> lastSend) {
  InterfaceTally t;
  t.name = std::move(name);
  t.ip = ip;
  t.sent = sent;
  t.heard = heard;
  t.lastSend = std::move(lastSend);
  return t;
}

TEST(NetworkCounts, KeptByInterfaceNameAndAddressAcrossCycles) {
  NetworkReport n;
  const uint32_t a = 0xC0A80117;  // 192.168.1.23
  const uint32_t b = 0x0A000002;
  beginNetworkCycle(n, std::vector<InterfaceKey>{{"wlan0", a, 24}, {"eth0", b, 8}});
  addTally(n, tally("wlan0", a, 3, 10, ""));
  addTally(n, tally("eth0", b, 2, 0, "Operation not permitted"));
  // Another interface with the same address is another entry; an unknown
  // one is dropped.
  addTally(n, tally("wlan1", a, 50, 50, "x"));
  // The entries follow the order of the keys given to beginNetworkCycle, which is why the checks
  // can go by index.
  ASSERT_EQ(n.interfaces.size(), 2u);
  EXPECT_EQ(n.interfaces[0].sent, 3u);
  EXPECT_EQ(n.interfaces[1].sendError, "Operation not permitted");

  // Next cycle: eth0 is gone, wlan0 comes first again with a longer prefix,
  // a new interface follows; the counts of wlan0 go on.
  beginNetworkCycle(n, std::vector<InterfaceKey>{{"wlan0", a, 22}, {"usb0", 0x0A0B0C0D, 30}});
  ASSERT_EQ(n.interfaces.size(), 2u);
  EXPECT_EQ(n.interfaces[0].name, "wlan0");
  // The prefix is not part of what identifies an interface: it changes from 24 to 22 while the
  // counts stay with the entry.
  EXPECT_EQ(n.interfaces[0].prefix, 22);
  EXPECT_EQ(n.interfaces[0].sent, 3u);
  EXPECT_EQ(n.interfaces[0].heard, 10u);
  EXPECT_EQ(n.interfaces[1].name, "usb0");
  EXPECT_EQ(n.interfaces[1].sent, 0u);
  // A tally of nothing sent keeps the last send's error; a send clears it.
  addTally(n, tally("wlan0", a, 1, 0, std::nullopt));
  EXPECT_EQ(n.interfaces[0].sent, 4u);

  // eth0 comes back with what it had.
  beginNetworkCycle(n, std::vector<InterfaceKey>{{"eth0", b, 8}});
  // Only the current interfaces are listed, so wlan0 and usb0 leave the list while their counts
  // are kept aside.
  ASSERT_EQ(n.interfaces.size(), 1u);
  EXPECT_EQ(n.interfaces[0].sent, 2u);
  EXPECT_EQ(n.interfaces[0].sendError, "Operation not permitted");
  addTally(n, tally("eth0", b, 1, 0, std::nullopt));
  EXPECT_EQ(n.interfaces[0].sendError, "Operation not permitted");
  addTally(n, tally("eth0", b, 1, 0, ""));
  EXPECT_EQ(n.interfaces[0].sendError, "");
  // 2 from the first cycle, then 1 from each of the two tallies above.
  EXPECT_EQ(n.interfaces[0].sent, 4u);

  // A late tally of an interface no longer current still counts.
  addTally(n, tally("wlan0", a, 0, 7, std::nullopt));
  // The same key given twice must make one entry, or the counts would be listed double.
  beginNetworkCycle(n, std::vector<InterfaceKey>{{"wlan0", a, 24}, {"wlan0", a, 24}});
  ASSERT_EQ(n.interfaces.size(), 1u);
  // 10 from the first cycle and the 7 that came while wlan0 was not in the list.
  EXPECT_EQ(n.interfaces[0].heard, 17u);
}

TEST(NetworkCounts, InterfacesSeenOnceAreForgottenPastALimit) {
  NetworkReport n;
  // Only the address differs from round to round, which is enough to make each one a new
  // interface.
  for (uint32_t i = 0; i < 200; ++i) {
    beginNetworkCycle(n, std::vector<InterfaceKey>{{"tun", i, 32}});
    addTally(n, tally("tun", i, 1, 0, ""));
  }
  EXPECT_LE(n.earlier.size(), 64u);
  // The most recent are those kept.
  beginNetworkCycle(n, std::vector<InterfaceKey>{{"tun", 198, 32}});
  // The loop ends with 199 as the current interface, so 198 is the latest of the earlier ones. Had
  // it been forgotten, it would start again at 0.
  EXPECT_EQ(n.interfaces[0].sent, 1u);
}

TEST(NetworkReply, KeysAndOrder) {
  Record r;
  beginNetworkCycle(r.network,
                    std::vector<InterfaceKey>{{"wlan0", 0xC0A80117, 24}, {"e\"th<1>", 0x0A000002, 8}});
  addTally(r.network, tally("wlan0", 0xC0A80117, 14, 212, ""));
  // tally() does not set answers, so the count is put straight into the first entry, wlan0.
  r.network.interfaces[0].answers = 3;
  addTally(r.network, tally("e\"th<1>", 0x0A000002, 0, 0, "No route to host"));
  r.broadcasts.listening = true;
  r.broadcasts.heard = 2;
  // Each call adds one to cycles, even with no beginNetworkCycle between them, hence the 3 in the
  // reply. The cause is none because wlan0 has answers.
  endNetworkCycle(r.network, false);
  endNetworkCycle(r.network, false);
  endNetworkCycle(r.network, false);
  // The whole text is compared, so the order of the keys, the escaping of the quote and angle
  // brackets in the second name, and the final newline are all fixed here.
  EXPECT_EQ(networkJson(r),
            "{\"interfaces\":[{\"name\":\"wlan0\",\"address\":\"192.168.1.23\",\"prefix\":24,\"sent\":14,"
            "\"sendError\":\"\",\"heard\":212,\"answers\":3},"
            "{\"name\":\"e\\\"th\\u003c1\\u003e\",\"address\":\"10.0.0.2\",\"prefix\":8,\"sent\":0,"
            "\"sendError\":\"No route to host\",\"heard\":0,\"answers\":0}],"
            "\"broadcasts\":{\"listening\":true,\"error\":\"\",\"heard\":2},"
            "\"cycles\":3,\"cause\":\"none\"}\n");

  // No interface is listed here either, but no cycle has ended, so the cause is none and not
  // nointerface.
  Record empty;
  empty.broadcasts.error = "Address already in use";
  EXPECT_EQ(networkJson(empty),
            "{\"interfaces\":[],\"broadcasts\":{\"listening\":false,\"error\":\"Address already in use\","
            "\"heard\":0},\"cycles\":0,\"cause\":\"none\"}\n");
}

TEST(NetworkReply, Route) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    beginNetworkCycle(r.network, std::vector<InterfaceKey>{{"eth0", 0x0A000002, 12}});
    endNetworkCycle(r.network, false);
    return false;
  });
  // Without a site the request carries no Sec-Fetch-Site value, as from a client that does not
  // send that header; such a GET is answered like a same-origin one.
  const auto request = [](std::string method, std::optional<std::string> site = std::nullopt,
                          std::string host = "127.0.0.1:47521") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = "/api/network";
    r.host = std::move(host);
    r.secFetchSite = std::move(site);
    return r;
  };
  const HttpReply ok = route(api, request("GET", "same-origin"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(test::headerOf(ok, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(test::headerOf(ok, "Cache-Control"), "no-store");
  EXPECT_EQ(test::headerOf(ok, "Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(test::headerOf(ok, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(
      test::bodyOf(ok),
      "{\"interfaces\":[{\"name\":\"eth0\",\"address\":\"10.0.0.2\",\"prefix\":12,\"sent\":0,"
      "\"sendError\":\"\",\"heard\":0,\"answers\":0}],\"broadcasts\":{\"listening\":false,\"error\":\"\","
      "\"heard\":0},\"cycles\":1,\"cause\":\"none\"}\n");
  EXPECT_EQ(route(api, request("GET")).status, 200u);
  EXPECT_EQ(route(api, request("HEAD")).status, 200u);
  EXPECT_EQ(route(api, request("POST")).status, 405u);
  EXPECT_EQ(route(api, request("GET", "cross-site")).status, 403u);
  // Another origin of the same site is refused just like a foreign site.
  EXPECT_EQ(route(api, request("GET", "same-site")).status, 403u);
  EXPECT_EQ(route(api, request("GET", std::nullopt, "evil.example:47521")).status, 421u);
}

// Sets only the name and the type, which is all the cases below vary.
rr record(std::string name, uint16_t type) {
  rr r;
  r.Name = std::move(name);
  r.Type = type;
  return r;
}

TEST(NetworkCounts, WhatCountsAsAnAnswer) {
  struct Case {
    const char* name;
    std::vector<rr> records;
    bool want;
  };
  // One fitting record anywhere in the list is enough. The service name must match whole labels up
  // to the end: "kitchen._wled._tcp.local" fits, "x_wled._tcp.local" has no dot before the
  // service, and "_wled._tcp.local.example" goes on after it.
  const Case cases[] = {
      {"PTR of the current service", {record("_tavorinex._tcp.local", typePTR)}, true},
      {"PTR of the old service", {record("_wled._tcp.local", typePTR)}, true},
      {"SRV of an instance", {record("kitchen._wled._tcp.local", typeSRV)}, true},
      {"an address after another service",
       {record("printer._ipp._tcp.local", typeSRV), record("kitchen._tavorinex._tcp.local", typeTXT)},
       true},
      {"an address alone", {record("kitchen.local", typeA)}, false},
      {"another service", {record("_ipp._tcp.local", typePTR)}, false},
      {"a name merely ending alike", {record("x_wled._tcp.local", typePTR)}, false},
      {"a longer service name", {record("_wled._tcp.local.example", typePTR)}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(servicesRecord(c.records), c.want) << c.name;
}

}  // namespace
}  // namespace tf
