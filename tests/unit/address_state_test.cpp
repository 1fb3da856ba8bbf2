// Controllers added by address in the state record: their devices beside the
// mDNS ones, what an answer writes, the address list and its API routes.
// Nothing here asks the network: only requests that are refused, or that
// change no address, go through the routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "addresses/addresses.h"
#include "app/app.h"
#include "info/info.h"
#include "replies.h"

namespace tf {
namespace {

namespace json = boost::json;

// Packs the four parts with the first in the top byte, so ip(10, 0, 0, 40) is 0x0A000028 and
// adding 1 gives 10.0.0.41. The tests count through addresses that way. Parts are not checked: one
// above 255 would spill into its neighbour.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// An mDNS device at `address`:`port`.
void addMdns(Record& r, const std::string& id, const std::string& name, const std::string& address,
             uint16_t port, bool online = true) {
  auto d = std::make_unique<Device>();
  d->ID = id;
  d->Instance = d->Name = name;
  d->Service = "tavorinex";
  d->Host = name + ".local";
  d->IP = address;
  d->Port = port;
  d->Online = online;
  d->LastSeen = 5;
  r.devices.emplace(id, std::move(d));
}

// Only name and version vary between the tests; the rest is fixed so that expected texts can be
// written out. The list shows these values in another form: the bare lower-case MAC becomes
// "A0:B1:C2:D3:E4:F5", and Brand and Product are joined to "Tavorinex S1".
infoReply doc(std::string name, std::string ver) {
  infoReply reply;
  reply.Name = std::move(name);
  reply.Ver = std::move(ver);
  reply.MAC = "a0b1c2d3e4f5";
  reply.Brand = "Tavorinex";
  reply.Product = "S1";
  reply.LEDs.Count = 60;
  return reply;
}

// Remembers `at` and, when `answer` is given, stores it as answered at `now`.
void addRemembered(Record& r, Endpoint at, const std::optional<infoReply>& answer, int64_t now = 1000) {
  // An address already remembered gives back its existing entry, so a second call for it updates
  // that entry instead of adding one. Null means the list is full.
  Remembered* m = remember(r, at);
  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  ASSERT_NE(m, nullptr);
  // Without an answer the entry stays remembered with lastAnswer 0, which keeps it out of the
  // device list.
  if (answer) storeAddressInfo(*m, *answer, now, Clock::now());
}

// Reads the ids back out of the JSON text instead of the record, so that the merging, hiding and
// sorting done on the way to a client are what is compared.
std::vector<std::string> listedIds(const Record& r) {
  const json::value v = json::parse(deviceListJson(copyList(r)));
  std::vector<std::string> out;
  for (const auto& d : v.at("devices").as_array()) out.emplace_back(d.at("id").as_string());
  return out;
}

// A remembered address becomes a device once it has answered, unless an mDNS device has the same
// address and port; then only the mDNS one is listed.
TEST(AddressDevices, MergedWithMdnsDevices) {
  const Endpoint a40{ip(10, 0, 0, 40), 80};
  const Endpoint a41{ip(10, 0, 0, 41), 8080};
  struct Case {
    const char* name;
    std::function<void(Record&)> setUp;
    std::vector<std::string> listed;  // in list order
  };
  const Case cases[] = {
      {"answered: listed", [&](Record& r) { addRemembered(r, a40, doc("Desk", "2.1.3")); }, {"10.0.0.40"}},
      {"no answer yet: not listed", [&](Record& r) { addRemembered(r, a40, std::nullopt); }, {}},
      {"the same address and port through mDNS: only the mDNS device",
       [&](Record& r) {
         addRemembered(r, a40, doc("Desk", "2.1.3"));
         addMdns(r, "desk._tavorinex._tcp.local", "Desk", "10.0.0.40", 80);
       },
       {"desk._tavorinex._tcp.local"}},
      {"an offline mDNS device at that address still stands for it",
       [&](Record& r) {
         // The match looks at address and port, not at Online: the offline mDNS device is listed
         // although the remembered address has just answered.
         addRemembered(r, a40, doc("Desk", "2.1.3"));
         addMdns(r, "desk._tavorinex._tcp.local", "Desk", "10.0.0.40", 80, false);
       },
       {"desk._tavorinex._tcp.local"}},
      {"same address, another port: two controllers",
       [&](Record& r) {
         addRemembered(r, a41, doc("Attic", "2.1.3"));
         addMdns(r, "desk._tavorinex._tcp.local", "Desk", "10.0.0.41", 80);
       },
       {"10.0.0.41:8080", "desk._tavorinex._tcp.local"}},
      {"an mDNS device with no address yet hides nothing",
       [&](Record& r) {
         // With its IP still empty, the mDNS device matches no remembered address, so both are
         // listed.
         addRemembered(r, a40, doc("Attic", "2.1.3"));
         addMdns(r, "desk._tavorinex._tcp.local", "Desk", "", 80);
       },
       {"10.0.0.40", "desk._tavorinex._tcp.local"}},
      {"sorted with the rest: online first, tavorinex before wled, by name",
       [&](Record& r) {
         // The sort keys one after another: Aaa comes last, being offline, although its name is
         // first; Zed follows the other online ones because version 0.14.4 makes it wled; Attic
         // and Bench are alike in both and go by name.
         addRemembered(r, a40, doc("Zed", "0.14.4"));  // wled, online
         addRemembered(r, a41, doc("Attic", "2.0.0"));
         addMdns(r, "b._tavorinex._tcp.local", "Bench", "10.0.0.9", 80);
         addMdns(r, "a._tavorinex._tcp.local", "Aaa", "10.0.0.8", 80, false);
       },
       {"10.0.0.41:8080", "b._tavorinex._tcp.local", "10.0.0.40", "a._tavorinex._tcp.local"}},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that no device of an earlier one can hide or join those of
    // the next.
    Record r;
    c.setUp(r);
    EXPECT_EQ(listedIds(r), c.listed) << c.name;
  }
}

// Compares the whole text byte for byte, so the order of the keys, the escaping of "<" and ">" and
// the final newline all count. Port 80 is left out of the id, any other port is part of it, and an
// answer without a name takes the id as name and instance.
TEST(AddressDevices, FourteenKeysOfAnAnsweredAddress) {
  struct Case {
    const char* name;
    Endpoint at;
    infoReply answer;
    std::string json;
  };
  const Case cases[] = {
      {"named, current firmware, port 80",
       {ip(192, 168, 1, 40), 80},
       doc("Desk <1>", "2.1.3"),
       R"({"id":"192.168.1.40","instance":"Desk \u003c1\u003e","name":"Desk \u003c1\u003e","service":"tavorinex",)"
       R"("host":"","ip":"192.168.1.40","port":80,"txt":null,"version":"2.1.3","mac":"A0:B1:C2:D3:E4:F5",)"
       R"("leds":60,"product":"Tavorinex S1","online":true,"lastSeen":1765000000123})"},
      {"no name, earlier firmware, another port",
       {ip(192, 168, 1, 41), 8080},
       doc("", "0.15.0"),
       R"({"id":"192.168.1.41:8080","instance":"192.168.1.41:8080","name":"192.168.1.41:8080","service":"wled",)"
       R"("host":"","ip":"192.168.1.41","port":8080,"txt":null,"version":"0.15.0","mac":"A0:B1:C2:D3:E4:F5",)"
       R"("leds":60,"product":"Tavorinex S1","online":true,"lastSeen":1765000000123})"},
  };
  for (const auto& c : cases) {
    Record r;
    // The time given here must come out unchanged as lastSeen. No scan has touched this record,
    // hence lastScan 0 and interfaces null below.
    addRemembered(r, c.at, c.answer, 1765000000123);
    const std::string list = deviceListJson(copyList(r));
    EXPECT_EQ(list, "{\"devices\":[" + c.json + "],\"interfaces\":null,\"lastScan\":0,\"scanning\":false}\n")
        << c.name;
  }
}

TEST(AddressDevices, LaterAnswersAndSilence) {
  Record r;
  const Endpoint at{ip(192, 168, 1, 40), 80};
  addRemembered(r, at, doc("Desk", "2.1.3"), 1000);
  // This reference is last used before the next call to remember, so the test does not rely on
  // entries staying where they are when the list grows.
  Remembered& m = addressBook(r).remembered.front();

  // A later document without a name keeps the name, as for mDNS devices, but
  // the instance follows the document.
  storeAddressInfo(m, doc("", "0.9"), 2000, Clock::now());
  // The empty name leaves Name alone but turns Instance back into the address, without a port
  // since it is 80; version "0.9" moves the service from tavorinex to wled.
  EXPECT_EQ(m.device.Name, "Desk");
  EXPECT_EQ(m.device.Instance, "192.168.1.40");
  EXPECT_EQ(m.device.Service, "wled");
  EXPECT_EQ(m.device.LastSeen, 2000);
  EXPECT_EQ(m.lastAnswer, 2000);

  // A round without an answer: offline, last seen and last answer kept.
  EXPECT_TRUE(markUnanswered(m));
  // The result of markUnanswered tells whether the device list looks different now: true as Online
  // goes off, false when it was off already.
  EXPECT_FALSE(m.device.Online);
  EXPECT_EQ(m.device.LastSeen, 2000);
  EXPECT_EQ(m.lastAnswer, 2000);
  EXPECT_FALSE(markUnanswered(m));  // nothing new to show

  // Never answered: not listed, so going offline shows nothing.
  Remembered* quiet = remember(r, {ip(192, 168, 1, 50), 80});
  ASSERT_NE(quiet, nullptr);
  EXPECT_FALSE(markUnanswered(*quiet));
}

// The number at the start of the version decides: 2 or more is tavorinex, all else wled. It is
// compared as a number, so "10.1" and "02.1" pass; "3-beta" counts as 3; "v2.1" has no digit in
// front and fails. A number too long for 64 bits must still count as large, not wrap or fail.
TEST(AddressDevices, ServiceFromTheVersion) {
  struct Case {
    const char* version;
    const char* service;
  };
  const Case cases[] = {
      {"2.0.0", "tavorinex"}, {"2", "tavorinex"},      {"10.1", "tavorinex"},
      {"02.1", "tavorinex"},  {"1.9.9", "wled"},       {"0.15.0", "wled"},
      {"", "wled"},           {"v2.1", "wled"},        {"b2", "wled"},
      {"00", "wled"},         {"3-beta", "tavorinex"}, {"99999999999999999999999.0", "tavorinex"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceOfVersion(c.version), c.service) << c.version;
}

TEST(AddressList, RememberForgetAndJson) {
  Record r;
  // Works on a record where nothing was ever remembered, and gives empty arrays, not null.
  EXPECT_EQ(addressListJson(r), "{\"addresses\":[],\"sweeping\":false,\"suggest\":[]}\n");
  // The suggestions come from the caller, not from the record, and keep the caller's order.
  const std::string suggest[] = {"192.168.1.0/24", "10.0.0.4/30"};
  EXPECT_EQ(addressListJson(r, suggest),
            "{\"addresses\":[],\"sweeping\":false,\"suggest\":[\"192.168.1.0/24\",\"10.0.0.4/30\"]}\n");
  ASSERT_NE(remember(r, {ip(192, 168, 1, 40), 80}), nullptr);
  ASSERT_NE(remember(r, {ip(10, 0, 0, 1), 8080}), nullptr);
  // The entry keeps its place at the front; only its lastAnswer goes from 0 to the time given.
  addRemembered(r, {ip(192, 168, 1, 40), 80}, doc("Desk", "2.1.3"), 1765000000123);  // already there
  addressBook(r).sweeping = true;
  EXPECT_EQ(addressListJson(r),
            "{\"addresses\":[{\"address\":\"192.168.1.40\",\"lastAnswer\":1765000000123},"
            "{\"address\":\"10.0.0.1:8080\",\"lastAnswer\":0}],\"sweeping\":true,\"suggest\":[]}\n");

  // Forgetting compares with the text as listed, so an address kept with port 8080 is not found
  // without it.
  EXPECT_FALSE(forgetRemembered(r, "10.0.0.1"));  // listed with its port
  EXPECT_TRUE(forgetRemembered(r, "10.0.0.1:8080"));
  EXPECT_FALSE(forgetRemembered(r, "10.0.0.1:8080"));
  ASSERT_EQ(addressBook(r).remembered.size(), 1u);

  // Full at 1024; one already there is still found.
  for (uint32_t i = 0; addressBook(r).remembered.size() < maxRemembered; ++i)
    ASSERT_NE(remember(r, {ip(10, 1, 0, 0) + i, 80}), nullptr);
  EXPECT_EQ(remember(r, {ip(10, 9, 9, 9), 80}), nullptr);
  EXPECT_NE(remember(r, {ip(192, 168, 1, 40), 80}), nullptr);
  EXPECT_EQ(addressBook(r).remembered.size(), maxRemembered);
}

using test::bodyOf;
using test::headerOf;
using test::request;

// The route's "suggest" member for this computer's interfaces.
std::string suggestJson() {
  // The networks depend on the computer running the test, so the expected text is built from the
  // same calls and not written out. The piece starts with a comma and also closes the object, to
  // be put straight after the "sweeping" member. Names go in unescaped.
  std::string out = ",\"suggest\":[";
  const auto networks = suggestedNetworks(usableInterfaces());
  for (size_t i = 0; i < networks.size(); ++i) out += (i > 0 ? ",\"" : "\"") + networks[i] + "\"";
  return out + "]}\n";
}

TEST(AddressRoutes, ListingAndRefusals) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    remember(r, {ip(192, 168, 1, 40), 80});
    return false;
  });
  const std::string listed =
      "{\"addresses\":[{\"address\":\"192.168.1.40\",\"lastAnswer\":0}],\"sweeping\":false" + suggestJson();
  const std::string plain = "text/plain; charset=utf-8";
  // Takes the request by value, so each edit changes a copy belonging to its own case.
  auto with = [](HttpRequest r, auto edit) {
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    HttpRequest req;
    unsigned status;
    std::string body;
    std::string contentType;
  };
  // All cases run in this order on one state, so the last one shows that no refusal before it
  // changed the list. Where a header or method is at fault, the address is otherwise acceptable,
  // so nothing else can cause the refusal. The long body is 245 spaces and 12 characters, 257 in
  // all, one over the limit, though it holds a valid address.
  const Case cases[] = {
      {"list", request("GET", "/api/addresses"), 200, listed, "application/json; charset=utf-8"},
      {"not an address", request("POST", "/api/addresses", "kitchen.local"), 400,
       "not an IPv4 address, address:port, prefix or range\n", plain},
      {"empty body", request("POST", "/api/addresses"), 400,
       "not an IPv4 address, address:port, prefix or range\n", plain},
      {"loopback", request("POST", "/api/addresses", "127.0.0.1"), 400,
       "127.0.0.0/8 is this computer's loopback, not a controller\n", plain},
      {"prefix too wide", request("POST", "/api/addresses", "10.0.0.0/16"), 400,
       "the prefix length must be from 22 to 32\n", plain},
      {"257 bytes", request("POST", "/api/addresses", std::string(245, ' ') + "192.168.1.41"), 400,
       "longer than 256 bytes\n", plain},
      {"cross-site add",
       with(request("POST", "/api/addresses", "192.168.1.41"),
            [](auto& r) { r.secFetchSite = "cross-site"; }),
       403, "cross-site request refused\n", plain},
      {"add from another origin",
       with(request("POST", "/api/addresses", "192.168.1.41"),
            [](auto& r) { r.origin = "http://evil.example"; }),
       403, "cross-site request refused\n", plain},
      {"foreign host",
       with(request("POST", "/api/addresses", "192.168.1.41"),
            [](auto& r) { r.host = "evil.example:47521"; }),
       421, "421 misdirected request\n", plain},
      {"other method", request("PUT", "/api/addresses", "192.168.1.41"), 405, "GET or POST only\n", plain},
      {"forget by GET", request("GET", "/api/forget", "192.168.1.40"), 405, "POST only\n", plain},
      {"cross-site forget",
       with(request("POST", "/api/forget", "192.168.1.40"), [](auto& r) { r.secFetchSite = "same-site"; }),
       403, "cross-site request refused\n", plain},
      {"forget from a foreign host",
       with(request("POST", "/api/forget", "192.168.1.40"), [](auto& r) { r.host = "evil.example"; }), 421,
       "421 misdirected request\n", plain},
      {"forget what is not listed", request("POST", "/api/forget", "192.168.1.41"), 404,
       "not a remembered address\n", plain},
      {"forget with the default port written", request("POST", "/api/forget", "192.168.1.40:80"), 404,
       "not a remembered address\n", plain},
      {"list unchanged", request("GET", "/api/addresses"), 200, listed, "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const HttpReply r = route(api, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(r), c.body) << c.name;
    EXPECT_EQ(headerOf(r, "Content-Type"), c.contentType) << c.name;
  }
  // The list changes while its path stays the same, so a stored copy would show old entries.
  EXPECT_EQ(headerOf(route(api, request("GET", "/api/addresses")), "Cache-Control"), "no-store");
}

TEST(AddressRoutes, ForgetRemovesFromBothLists) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    addRemembered(r, {ip(192, 168, 1, 40), 80}, doc("Desk", "2.1.3"));
    addRemembered(r, {ip(192, 168, 1, 41), 81}, doc("Shelf", "2.1.3"));
    return true;
  });
  // Asks the route anew on each call and sorts the ids, so the comparisons depend on which devices
  // are listed and not on their order.
  const auto devices = [&] {
    std::vector<std::string> out;
    const json::value v = json::parse(*route(api, request("GET", "/api/devices")).body);
    for (const auto& d : v.at("devices").as_array()) out.emplace_back(d.at("id").as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(devices(), (std::vector<std::string>{"192.168.1.40", "192.168.1.41:81"}));

  // White space around the address is dropped before it is looked up; the port has to be given, as
  // it is not 80.
  const HttpReply r = route(api, request("POST", "/api/forget", " 192.168.1.41:81\n"));
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(bodyOf(r), "");
  EXPECT_EQ(devices(), std::vector<std::string>{"192.168.1.40"});
  // The 1000 is the default time of addRemembered: the entry that stays keeps its last answer.
  EXPECT_EQ(bodyOf(route(api, request("GET", "/api/addresses"))),
            "{\"addresses\":[{\"address\":\"192.168.1.40\",\"lastAnswer\":1000}],\"sweeping\":false" +
                suggestJson());
  // Forgetting twice is not silently accepted: the second request finds no entry.
  EXPECT_EQ(route(api, request("POST", "/api/forget", "192.168.1.41:81")).status, 404u);
}

TEST(AddressRoutes, ForgetAll) {
  State st;
  Api api(st);
  // With nothing remembered there is nothing to forget, and no error.
  EXPECT_EQ(route(api, request("POST", "/api/forget", "*")).status, 204u);
  // Three addresses, one of them never answered, and one mDNS device. The device list thus has 3
  // entries (two answered and the mDNS one), while the address list has another 3, the silent one
  // included.
  st.change([](Record& r) {
    addRemembered(r, {ip(192, 168, 1, 40), 80}, doc("Desk", "2.1.3"));
    addRemembered(r, {ip(192, 168, 1, 41), 81}, std::nullopt);
    addRemembered(r, {ip(192, 168, 1, 42), 80}, doc("Shelf", "0.15.0"));
    addMdns(r, "desk._tavorinex._tcp.local", "Desk", "192.168.1.50", 80);
    return true;
  });
  const auto devices = [&] { return json::parse(*route(api, request("GET", "/api/devices")).body); };
  EXPECT_EQ(devices().at("devices").as_array().size(), 3u);
  // "*" only as the whole body, white space around it allowed.
  EXPECT_EQ(route(api, request("POST", "/api/forget", "**")).status, 404u);
  // The star is no pattern: within a longer text it is looked up like any address and not found.
  EXPECT_EQ(route(api, request("POST", "/api/forget", "192.168.1.*")).status, 404u);
  EXPECT_EQ(route(api, request("GET", "/api/forget", "*")).status, 405u);
  HttpRequest cross = request("POST", "/api/forget", "*");
  cross.secFetchSite = "cross-site";
  EXPECT_EQ(route(api, cross).status, 403u);
  // None of the refused requests above may have removed an entry.
  EXPECT_EQ(st.read([](const Record& r) { return findAddressBook(r)->remembered.size(); }), 3u);

  const HttpReply r = route(api, request("POST", "/api/forget", " *\n"));
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(bodyOf(r), "");
  // The mDNS device stays.
  const json::value after = devices();
  // ASSERT, since the next line reads element 0 and must not run on an empty array.
  ASSERT_EQ(after.at("devices").as_array().size(), 1u);
  EXPECT_EQ(after.at("devices").as_array()[0].at("id").as_string(), "desk._tavorinex._tcp.local");
  // The address that never answered is gone too, which the device list alone could not show.
  EXPECT_EQ(bodyOf(route(api, request("GET", "/api/addresses"))),
            "{\"addresses\":[],\"sweeping\":false" + suggestJson());
}

}  // namespace
}  // namespace tf
