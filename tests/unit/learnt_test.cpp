// Controllers learnt from the network: the broadcast datagram and the list
// readers, which addresses are taken, and how learnt entries differ from the
// user's. Nothing here opens a socket.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "addresses/addresses.h"
#include "app/app.h"
#include "info/info.h"
#include "replies.h"

namespace tf {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using test::bodyOf;
using test::headerOf;
using test::request;

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// A node-information datagram of `size` bytes from `from`, naming `name`.
std::vector<uint8_t> datagram(const IPv4& from, std::string_view name, size_t size = 44) {
  // Layout used here: two marker bytes, the address in 2 to 5, the name in 6 to 37, type and on
  // flag in 38, unit in 39, build in 40 to 43. Unwritten bytes stay zero, and the size is checked
  // before each write so that cut datagrams can be made.
  std::vector<uint8_t> out(size, 0);
  if (size < 2) return out;
  out[0] = 255;
  out[1] = 1;
  for (size_t i = 0; i < 4 && 2 + i < size; ++i) out[2 + i] = from[i];
  // The limit of 32 stops a long name from running into byte 38; a 32-byte name fills its field
  // and leaves no NUL after it.
  for (size_t i = 0; i < name.size() && 6 + i < size && i < 32; ++i)
    out[6 + i] = static_cast<uint8_t>(name[i]);
  // The top bit carries the on state and the rest the type, so 0xA0 must be read back as type 32
  // and on.
  if (size > 38) out[38] = 0x80 | 32;
  if (size > 39) out[39] = from[3];
  const uint32_t build = 2412100;
  // Lowest byte first: 2412100 is 0x24CE44 and goes out as 44 CE 24 00.
  for (size_t i = 0; i < 4 && 40 + i < size; ++i) out[40 + i] = static_cast<uint8_t>(build >> (8 * i));
  return out;
}

TEST(NodeBroadcast, ParsedOnlyWhenWhole) {
  const IPv4 sender{192, 168, 1, 52};
  const auto edit = [](std::vector<uint8_t> d, size_t at, uint8_t value) {
    d[at] = value;
    return d;
  };
  std::vector<uint8_t> padded = datagram(sender, "Porch", 44);
  // Porch fills bytes 6 to 10, so these two follow the name directly and the NULs come after them.
  // The parser has to drop both kinds to get back to Porch.
  padded[11] = ' ';
  padded[12] = '\t';
  std::vector<uint8_t> longer = datagram(sender, "Porch", 44);
  longer.resize(1400, 0xEE);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool used;
    std::string nodeName;
    std::optional<uint32_t> build;
  };
  // Forty bytes are the least that is accepted, and the build is given only when all four of its
  // bytes are there: at 43 three of them have arrived and it stays unset. The address case changes
  // byte 5 from 52 to 53, which no longer matches the sender.
  const Case cases[] = {
      {"44 bytes", datagram(sender, "Porch"), true, "Porch", 2412100},
      {"40 bytes, older firmware", datagram(sender, "Porch", 40), true, "Porch", std::nullopt},
      {"41 to 43 bytes: no build", datagram(sender, "Porch", 43), true, "Porch", std::nullopt},
      {"longer: the first 44 read", longer, true, "Porch", 2412100},
      {"39 bytes", datagram(sender, "Porch", 39), false, "", std::nullopt},
      {"2 bytes", datagram(sender, "", 2), false, "", std::nullopt},
      {"empty", {}, false, "", std::nullopt},
      {"wrong token", edit(datagram(sender, "Porch"), 0, 254), false, "", std::nullopt},
      {"wrong id", edit(datagram(sender, "Porch"), 1, 2), false, "", std::nullopt},
      {"address field is not the sender", edit(datagram(sender, "Porch"), 5, 53), false, "", std::nullopt},
      {"trailing white space and NULs dropped", padded, true, "Porch", 2412100},
      {"32-byte name, no NUL", datagram(sender, std::string(32, 'x')), true, std::string(32, 'x'), 2412100},
      {"NUL inside kept", datagram(sender, std::string("Po\0ch", 5)), true, std::string("Po\0ch", 5),
       2412100},
      {"UTF-8", datagram(sender, "Salle \xC3\xA0 manger"), true, "Salle \xC3\xA0 manger", 2412100},
      {"bytes that are not UTF-8, as sent", datagram(sender, "A\xFF\xC3"), true, "A\xFF\xC3", 2412100},
  };
  for (const auto& c : cases) {
    const auto node = parseNodeBroadcast(c.bytes, sender);
    ASSERT_EQ(node.has_value(), c.used) << c.name;
    if (!node) continue;
    EXPECT_EQ(node->ip, ip(192, 168, 1, 52)) << c.name;
    EXPECT_EQ(node->name, c.nodeName) << c.name;
    EXPECT_EQ(node->type, 32) << c.name;
    EXPECT_TRUE(node->on) << c.name;
    EXPECT_EQ(node->unit, 52) << c.name;
    EXPECT_EQ(node->build, c.build) << c.name;
  }
  // The same bytes from another sender name someone else.
  EXPECT_FALSE(parseNodeBroadcast(datagram(sender, "Porch"), IPv4{192, 168, 1, 53}));
}

std::string nodeList(size_t count, std::string_view prefix) {
  std::string out = "{\"nodes\":[";
  // Entry i gets i / 250 and i % 250 + 1 as its last two octets, which keeps the final one between
  // 1 and 250. Entry 249 ends in 0.250 and entry 250 in 1.1.
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":\"n\",\"type\":32,\"ip\":\"" + std::string(prefix) + std::to_string(i / 250) + "." +
           std::to_string(i % 250 + 1) + "\",\"age\":0,\"vid\":2412100}";
  }
  return out + "]}";
}

TEST(NodeList, PrivateUnicastAddressesOfTheFirstEntries) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<uint32_t> found;
  };
  const std::vector<Case> cases = {
      {"the documented form",
       R"({"nodes":[{"name":"Porch","type":32,"ip":"192.168.1.52","age":0,"vid":2412100}]})",
       {ip(192, 168, 1, 52)}},
      {"each private range",
       R"({"nodes":[{"ip":"10.1.2.3"},{"ip":"172.16.0.9"},{"ip":"172.31.255.1"},{"ip":"192.168.7.20"},)"
       R"({"ip":"169.254.3.4"}]})",
       {ip(10, 1, 2, 3), ip(172, 16, 0, 9), ip(172, 31, 255, 1), ip(192, 168, 7, 20), ip(169, 254, 3, 4)}},
      {"outside the private ranges",
       R"({"nodes":[{"ip":"8.8.8.8"},{"ip":"127.0.0.1"},{"ip":"224.0.0.1"},{"ip":"172.32.0.1"},)"
       R"({"ip":"172.15.255.255"},{"ip":"255.255.255.255"},{"ip":"0.0.0.0"},{"ip":"192.169.0.1"}]})",
       {}},
      {"not dotted addresses",
       R"({"nodes":[{"ip":"192.168.1.052"},{"ip":" 192.168.1.5"},{"ip":"192.168.1.5:80"},{"ip":"192.168.1"},)"
       R"({"ip":"192.168.1.256"},{"ip":"kitchen.local"},{"ip":""}]})",
       {}},
      {"bad types skipped, the rest used",
       R"({"nodes":[{"ip":3232235828},{"ip":null},{"ip":["192.168.1.9"]},"192.168.1.8",7,null,)"
       R"({"name":"x"},{"ip":"192.168.1.10"}]})",
       {ip(192, 168, 1, 10)}},
      {"repeats once", R"({"nodes":[{"ip":"10.0.0.5"},{"ip":"10.0.0.5"}]})", {ip(10, 0, 0, 5)}},
      {"nodes not an array", R"({"nodes":{"ip":"10.0.0.5"}})", {}},
      {"no nodes", R"({"info":{"ip":"10.0.0.5"}})", {}},
      {"not an object", R"([{"ip":"10.0.0.5"}])", {}},
      {"cut short", R"({"nodes":[{"ip":"10.0.0.5"})", {}},
      {"not JSON", "<html>", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeNodeList(c.body), c.found) << c.name;

  // Only the first 256 entries count, whatever follows them.
  const auto many = decodeNodeList(nodeList(300, "10.9."));
  ASSERT_EQ(many.size(), 256u);
  EXPECT_EQ(many.front(), ip(10, 9, 0, 1));
  // The 256th entry has i = 255, which gives 255 / 250 = 1 and 255 % 250 + 1 = 6.
  EXPECT_EQ(many.back(), ip(10, 9, 1, 6));
  // A list over 64 KiB is not read at all.
  std::string padded =
      R"({"nodes":[{"ip":"10.0.0.5","name":")" + std::string(maxNodeListBytes, 'x') + "\"}]}";
  EXPECT_TRUE(decodeNodeList(padded).empty());
}

// A record with one interface address, as a scan cycle leaves it.
Record withOwnAddress() {
  Record r;
  r.ownAddresses = {ip(192, 168, 1, 23)};
  return r;
}

TEST(LearntOffers, WhatJoinsTheQueue) {
  const auto now = Clock::now();
  Record r = withOwnAddress();
  // A default time_point stands for now, so steps that do not depend on time all happen at one
  // fixed instant and only the 19 s and 20 s offers move it. No real waiting is needed.
  const auto offer = [&](uint32_t at, Source source = Source::broadcast, Clock::time_point when = {}) {
    return offerCandidate(r, {at, source, source == Source::list ? "192.168.7.10" : ""},
                          when == Clock::time_point{} ? now : when);
  };
  EXPECT_TRUE(offer(ip(192, 168, 1, 52)).start);
  // Queued, with its task running: no second start, no second entry.
  EXPECT_FALSE(offer(ip(192, 168, 1, 53)).start);
  EXPECT_FALSE(offer(ip(192, 168, 1, 52)).start);
  EXPECT_EQ(addressBook(r).learnQueue.size(), 2u);
  // This computer, loopback, multicast, broadcast: never asked.
  for (const uint32_t refused :
       {ip(192, 168, 1, 23), ip(127, 0, 0, 1), ip(224, 0, 0, 1), ip(255, 255, 255, 255)})
    offer(refused);
  EXPECT_EQ(addressBook(r).learnQueue.size(), 2u);
  // Once the queue is empty again, a sender is taken again only 20 s after it was.
  addressBook(r).learnQueue.clear();
  offer(ip(192, 168, 1, 52), Source::broadcast, now + 19s);
  EXPECT_TRUE(addressBook(r).learnQueue.empty());
  offer(ip(192, 168, 1, 52), Source::broadcast, now + 20s);
  EXPECT_EQ(addressBook(r).learnQueue.size(), 1u);
  addressBook(r).learnQueue.clear();

  // Known and answering: remembered (any source) or listed by mDNS on port 80.
  Remembered* user = remember(r, {ip(192, 168, 1, 60), 80});
  user->device.Online = true;
  auto mdns = std::make_unique<Device>();
  mdns->ID = "porch._tavorinex._tcp.local";
  mdns->IP = "192.168.1.61";
  mdns->Port = 80;
  mdns->Online = true;
  r.devices.emplace(mdns->ID, std::move(mdns));
  offer(ip(192, 168, 1, 60));
  offer(ip(192, 168, 1, 61));
  EXPECT_TRUE(addressBook(r).learnQueue.empty());
  // A remembered one gone silent is asked again when it announces itself.
  user->device.Online = false;
  // Same address and same now as the refused offer above: being turned away as already answering
  // must not start the 20 s wait.
  offer(ip(192, 168, 1, 60));
  EXPECT_EQ(addressBook(r).learnQueue.size(), 1u);
}

TEST(LearntOffers, EachSourceKeepsItsOwn1024AndSaysSoOnce) {
  const auto now = Clock::now();
  Record r = withOwnAddress();
  for (uint32_t i = 0; i < maxLearnt; ++i)
    ASSERT_NE(learn(r, {ip(10, 1, 0, 0) + i, Source::broadcast, ""}), nullptr);
  EXPECT_EQ(learn(r, {ip(10, 2, 0, 0), Source::broadcast, ""}), nullptr);
  // With no room left the offer is neither queued nor started; it returns a notice once. The
  // record keeps track of that, since the next refused sender, another address, gets an empty
  // notice.
  const Offer first = offerCandidate(r, {ip(10, 2, 0, 1), Source::broadcast, ""}, now);
  EXPECT_FALSE(first.start);
  EXPECT_NE(first.notice.find("broadcasts"), std::string::npos);
  EXPECT_EQ(offerCandidate(r, {ip(10, 2, 0, 2), Source::broadcast, ""}, now).notice, "");
  EXPECT_TRUE(addressBook(r).learnQueue.empty());
  // Lists and the user's own list have room of their own.
  EXPECT_TRUE(offerCandidate(r, {ip(10, 3, 0, 1), Source::list, "10.1.0.0"}, now).start);
  EXPECT_NE(learn(r, {ip(10, 3, 0, 1), Source::list, "10.1.0.0"}), nullptr);
  EXPECT_NE(remember(r, {ip(10, 4, 0, 1), 80}), nullptr);
  // The queue itself is bounded: a forger's thousands wait no further.
  Record q = withOwnAddress();
  for (uint32_t i = 0; i < 2000; ++i) offerCandidate(q, {ip(10, 5, 0, 0) + i, Source::broadcast, ""}, now);
  EXPECT_EQ(addressBook(q).learnQueue.size(), maxLearnt);
}

infoReply doc(std::string name) {
  infoReply reply;
  reply.Name = std::move(name);
  reply.Ver = "2.1.3";
  reply.LEDs.Count = 30;
  return reply;
}

TEST(LearntDevices, ShapedAsAddedOnesButNotTheUsersList) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    auto mdns = std::make_unique<Device>();
    mdns->ID = "porch._tavorinex._tcp.local";
    mdns->Instance = mdns->Name = "Porch";
    mdns->Service = "tavorinex";
    mdns->IP = "192.168.1.61";
    mdns->Port = 80;
    mdns->Online = true;
    r.devices.emplace(mdns->ID, std::move(mdns));
    // The 1000 is the answer time that comes back as read in the details and as lastAnswer in the
    // user's list.
    storeAddressInfo(*remember(r, {ip(192, 168, 1, 40), 80}), doc("Desk"), 1000, Clock::now());
    storeAddressInfo(*learn(r, {ip(192, 168, 1, 52), Source::broadcast, ""}), doc("Shelf"), 1000,
                     Clock::now());
    // The third candidate field is the controller whose list named this address; it comes back as
    // via.
    storeAddressInfo(*learn(r, {ip(192, 168, 7, 20), Source::list, "192.168.7.10"}), doc("Hall"), 1000,
                     Clock::now());
    // Heard, but not answered yet: not listed anywhere.
    learn(r, {ip(192, 168, 1, 53), Source::broadcast, ""});
    // The same controller as the mDNS one: one card, from mDNS.
    storeAddressInfo(*learn(r, {ip(192, 168, 1, 61), Source::broadcast, ""}), doc("Porch"), 1000,
                     Clock::now());
    return true;
  });
  const HttpReply details = route(api, request("GET", "/api/details"));
  EXPECT_EQ(details.status, 200u);
  EXPECT_EQ(headerOf(details, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(headerOf(details, "Cache-Control"), "no-store");
  EXPECT_EQ(json::parse(bodyOf(details)), json::parse(R"({"details":{
      "porch._tavorinex._tcp.local":{"source":"mdns"},
      "192.168.1.40":{"source":"address","read":1000,"restarted":0},
      "192.168.1.52":{"source":"broadcast","read":1000,"restarted":0},
      "192.168.7.20":{"source":"list","via":"192.168.7.10","read":1000,"restarted":0}}})"));

  // The learnt device has the fourteen keys of one added by address.
  const json::value list = json::parse(*route(api, request("GET", "/api/devices")).body);
  for (const auto& d : list.at("devices").as_array()) {
    if (d.at("id") != "192.168.1.52") continue;
    EXPECT_EQ(d.at("host"), "");
    EXPECT_TRUE(d.at("txt").is_null());
    // The candidate holds only an address, and doc() sets neither port nor service, so both values
    // are filled in by the code under test.
    EXPECT_EQ(d.at("port"), 80);
    EXPECT_EQ(d.at("service"), "tavorinex");
    EXPECT_EQ(d.at("name"), "Shelf");
  }

  // The user's list and forget see only the user's entries.
  EXPECT_EQ(json::parse(bodyOf(route(api, request("GET", "/api/addresses")))).at("addresses"),
            json::parse(R"([{"address":"192.168.1.40","lastAnswer":1000}])"));
  // The address is known, but only as a learnt one, so forget finds no entry of the user's to
  // remove.
  EXPECT_EQ(route(api, request("POST", "/api/forget", "192.168.1.52")).status, 404u);

  // Added by hand (as the add route does, without asking it here), a learnt
  // address becomes the user's.
  st.change([](Record& r) {
    // The entry was learnt from a list and answered at 1000. Taking it over keeps that answer, as
    // read shows below, while source changes to address and via goes away.
    EXPECT_NE(remember(r, {ip(192, 168, 7, 20), 80}), nullptr);
    return false;
  });
  EXPECT_EQ(json::parse(bodyOf(route(api, request("GET", "/api/details")))).at("details").at("192.168.7.20"),
            json::parse(R"({"source":"address","read":1000,"restarted":0})"));
  EXPECT_NE(bodyOf(route(api, request("GET", "/api/addresses"))).find("192.168.7.20"), std::string::npos);

  // Cross-site and foreign hosts are refused as on the other routes.
  HttpRequest cross = request("GET", "/api/details");
  // The request helper fills in values that pass, as the calls above show, so each of these two
  // requests changes one field: a cross-site fetch gives 403, a foreign host gives 421,
  // Misdirected Request.
  cross.secFetchSite = "cross-site";
  EXPECT_EQ(route(api, cross).status, 403u);
  HttpRequest foreign = request("GET", "/api/details");
  foreign.host = "evil.example";
  EXPECT_EQ(route(api, foreign).status, 421u);
}

}  // namespace
}  // namespace tf
