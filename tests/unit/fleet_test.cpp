// The fleet values of the info document: what the decoder keeps, what a
// stored read notices, and the fragment the details route shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addresses/addresses.h"
#include "info/info.h"

namespace tf {
namespace {

// The stored fragment of one decoded body, read at 1000 s; "unusable" when
// the body gives no reply.
std::string fragmentOf(std::string_view body) {
  const auto reply = decodeInfo(body);
  if (!reply) return "unusable";
  Device d;
  storeInfo(d, *reply, Clock::now(), 1000000);
  std::string out;
  appendFleetDetails(out, d);
  return out;
}

constexpr std::string_view fullDocument =
    R"({"ver":"2.1.3","name":"Desk","wifi":{"bssid":"aa:bb:cc:dd:ee:ff","rssi":-64,"signal":72,"channel":6},)"
    R"("fs":{"u":12,"t":983,"pmt":0},"uptime":183204,"freeheap":154320,"arch":"esp32","release":"ESP32",)"
    R"("vid":2412100,"live":false,"leds":{"count":30}})";

TEST(FleetValues, DecodedAndShownInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::string fragment;
  };
  const Case cases[] = {
      {"every member", std::string(fullDocument),
       R"(,"signal":72,"rssi":-64,"channel":6,"bssid":"AA:BB:CC:DD:EE:FF","uptime":183204,"read":1000000,)"
       R"("freeHeap":154320,"arch":"esp32","release":"ESP32","build":2412100,"live":false,"fsUsed":12,)"
       R"("fsTotal":983,"restarted":0)"},
      {"none of them: only the read", R"({"name":"Desk"})", R"(,"read":1000000,"restarted":0)"},
      {"live true, keys in any case", R"({"LIVE":true,"Wifi":{"Signal":0},"FS":{"U":0}})",
       R"(,"signal":0,"read":1000000,"live":true,"fsUsed":0,"restarted":0)"},
      {"bare BSSID digits formatted", R"({"wifi":{"bssid":"a0b1c2d3e4f5"}})",
       R"(,"bssid":"A0:B1:C2:D3:E4:F5","read":1000000,"restarted":0)"},
      {"signal at 100, negative RSSI", R"({"wifi":{"signal":100,"rssi":-127}})",
       R"(,"signal":100,"rssi":-127,"read":1000000,"restarted":0)"},
      // Wrongly typed: that member alone is absent, the reply stays usable.
      {"signal above 100", R"({"wifi":{"signal":101,"rssi":-50}})",
       R"(,"rssi":-50,"read":1000000,"restarted":0)"},
      {"signal below 0", R"({"wifi":{"signal":-1}})", R"(,"read":1000000,"restarted":0)"},
      {"signal as text", R"({"wifi":{"signal":"72"}})", R"(,"read":1000000,"restarted":0)"},
      {"signal with a fraction", R"({"wifi":{"signal":72.5}})", R"(,"read":1000000,"restarted":0)"},
      {"uptime negative", R"({"uptime":-5,"vid":1})", R"(,"read":1000000,"build":1,"restarted":0)"},
      {"uptime above the signed range", R"({"uptime":18446744073709551615})",
       R"(,"read":1000000,"restarted":0)"},
      {"numbers as text, text as numbers",
       R"({"uptime":"5","freeheap":true,"arch":32,"release":["ESP32"],"vid":null,"live":"no"})",
       R"(,"read":1000000,"restarted":0)"},
      {"bssid as a number", R"({"wifi":{"bssid":5,"channel":11}})",
       R"(,"channel":11,"read":1000000,"restarted":0)"},
      {"bssid as an object", R"({"wifi":{"bssid":{"a":"b"},"channel":1}})",
       R"(,"channel":1,"read":1000000,"restarted":0)"},
      {"live as a number", R"({"live":1})", R"(,"read":1000000,"restarted":0)"},
      {"wifi as text", R"({"wifi":"none","uptime":3})", R"(,"uptime":3,"read":1000000,"restarted":0)"},
      {"wifi as an array of objects", R"({"wifi":[{"signal":5}],"fs":[12,983]})",
       R"(,"read":1000000,"restarted":0)"},
      {"wifi as a number", R"({"wifi":7})", R"(,"read":1000000,"restarted":0)"},
      {"fs members as text", R"({"fs":{"u":"12","t":983}})",
       R"(,"read":1000000,"fsTotal":983,"restarted":0)"},
      {"members deeper down are not read", R"({"x":{"wifi":{"signal":5}},"wifi":{"y":{"signal":6}}})",
       R"(,"read":1000000,"restarted":0)"},
      {"members outside their object are not read", R"({"signal":5,"u":1,"bssid":"x","wifi":{"uptime":5}})",
       R"(,"read":1000000,"restarted":0)"},
      // The last of repeated members counts, a wrongly typed last one included.
      {"repeated member, last wins", R"({"uptime":5,"uptime":6})",
       R"(,"uptime":6,"read":1000000,"restarted":0)"},
      {"repeated member, last wrongly typed", R"({"uptime":5,"uptime":"6"})",
       R"(,"read":1000000,"restarted":0)"},
      {"repeated object replaces", R"({"wifi":{"signal":5,"rssi":-1},"wifi":{"signal":6}})",
       R"(,"signal":6,"read":1000000,"restarted":0)"},
      {"object then wrongly typed", R"({"wifi":{"signal":5},"wifi":null})",
       R"(,"read":1000000,"restarted":0)"},
      // The members whose type the device list depends on still decide.
      {"a wrongly typed name still makes it unusable", R"({"name":5,"uptime":1})", "unusable"},
      {"a wrongly typed leds still makes it unusable", R"({"leds":"x","wifi":{"signal":1}})", "unusable"},
      {"text escaped", R"({"arch":"a\"<b>","release":"\u2028\n"})",
       R"(,"read":1000000,"arch":"a\"\u003cb\u003e","release":"\u2028\n","restarted":0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fragmentOf(c.body), c.fragment) << c.name;
}

TEST(FleetValues, NothingForADeviceNeverRead) {
  std::string out = "x";
  appendFleetDetails(out, Device{});
  EXPECT_EQ(out, "x");
}

// The new text members count toward the reply's 4 KiB with the others.
TEST(FleetValues, TextCountsTowardTheReplyLimit) {
  const std::string half(2048, 'a');
  EXPECT_TRUE(decodeInfo(R"({"arch":")" + half + R"(","release":")" + std::string(2048, 'b') + "\"}"));
  EXPECT_FALSE(decodeInfo(R"({"arch":")" + half + R"(","release":")" + half + R"(","ver":"1"})"));
  EXPECT_FALSE(decodeInfo(R"({"name":")" + half + R"(","wifi":{"bssid":")" + half + "x\"}}"));
  // A text that is then found wrongly typed no longer counts.
  EXPECT_TRUE(decodeInfo(R"({"arch":")" + std::string(4096, 'a') + R"(","arch":1,"ver":"1.0"})"));
  // The kept-text budget charges them as stored.
  Device d;
  infoReply r;
  r.Ver = "1.0";
  r.Fleet.BSSID = "aabbccddeeff";
  r.Fleet.Arch = "esp32";
  r.Fleet.Release = "ESP32_V4";
  EXPECT_EQ(infoTextBytes(d, r), 3u + 17u + 5u + 8u);
}

TEST(FleetValues, RestartNoticedWhenTheUptimeDrops) {
  struct Read {
    int64_t at;                     // Unix ms
    std::optional<int64_t> uptime;  // s
    int64_t restarted;              // expected after the read
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      {"rising uptime", {{100000, 50, 0}, {120000, 70, 0}, {140000, 90, 0}}},
      {"the same uptime twice", {{100000, 50, 0}, {120000, 50, 0}}},
      {"dropped: dated by the new uptime", {{100000, 500, 0}, {200000, 30, 170000}, {220000, 50, 170000}}},
      {"dropped to 0", {{100000, 500, 0}, {200000, 0, 200000}}},
      // Its clock says it restarted before the previous read: no earlier than that read.
      {"uptime longer than the gap", {{100000, 500, 0}, {110000, 400, 100000}}},
      {"second restart replaces the first",
       {{100000, 500, 0}, {200000, 10, 190000}, {300000, 80, 190000}, {400000, 5, 395000}}},
      {"a read without an uptime between",
       {{100000, 500, 0}, {120000, std::nullopt, 0}, {140000, 10, 0}, {160000, 5, 155000}}},
      {"wall clock set back", {{100000, 500, 0}, {50000, 10, 50000}}},
      {"an uptime too large to be milliseconds", {{100000, INT64_MAX, 0}, {200000, INT64_MAX - 1, 100000}}},
  };
  for (const auto& c : cases) {
    Device d;
    for (const auto& read : c.reads) {
      infoReply r;
      r.Fleet.Uptime = read.uptime;
      EXPECT_FALSE(storeInfo(d, r, Clock::now(), read.at)) << c.name;  // the device list shows none of it
      EXPECT_EQ(d.fleet.read, read.at) << c.name;
      EXPECT_EQ(d.fleet.values.Uptime, read.uptime) << c.name;
      EXPECT_EQ(d.fleet.restarted, read.restarted) << c.name << " at " << read.at;
    }
  }
}

// A controller known by its address keeps the same values, read at the time
// of its answer.
TEST(FleetValues, KeptForControllersKnownByAddress) {
  Remembered m;
  m.text = "192.168.1.40";
  const auto first = decodeInfo(R"({"ver":"2.0","uptime":900,"wifi":{"signal":35}})");
  const auto second = decodeInfo(R"({"ver":"2.0","uptime":20,"wifi":{"signal":36}})");
  ASSERT_TRUE(first && second);
  storeAddressInfo(m, *first, 5000000, Clock::now());
  storeAddressInfo(m, *second, 6000000, Clock::now());
  std::string out;
  appendFleetDetails(out, m.device);
  EXPECT_EQ(out, R"(,"signal":36,"uptime":20,"read":6000000,"restarted":5980000)");
}

}  // namespace
}  // namespace tf
