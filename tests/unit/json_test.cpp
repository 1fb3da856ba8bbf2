/*
 * Pins down the JSON text written for devices, from one escaped string up to the whole list with
 * its envelope. Strings and single objects are compared byte for byte, so key order, spacing and
 * the case of hex digits count as behaviour. The sort order is tested on its own through deviceKey
 * and deviceLess, then again through deviceListJson, where the positions of the ids are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "devices.h"
#include "state/state.h"

namespace tf {
namespace {

TEST(JsonString, EscapesLikeTheDeviceList) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "Kitchen", R"("Kitchen")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"valid multi-byte unchanged", "Caf\u00e9 \u2192 \U0001F4A1", "\"Caf\u00e9 \u2192 \U0001F4A1\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"each invalid byte replaced", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(DeviceJson, AllFourteenKeysInOrder) {
  Device d;
  d.ID = "living room._wled._tcp.local";
  d.Instance = "Living Room";
  d.Name = "<Living>";
  d.Service = "wled";
  d.Host = "wled-1.local";
  d.IP = "192.168.1.57";
  d.Port = 80;
  d.Version = "0.15.0";
  d.MAC = "A0:B1:C2:D3:E4:F5";
  d.LEDs = 30;
  d.Product = "B P";
  d.Online = true;
  d.LastSeen = 1765000000123;
  std::string out;
  appendDeviceJson(out, d);
  EXPECT_EQ(out,
            R"({"id":"living room._wled._tcp.local","instance":"Living Room","name":"\u003cLiving\u003e",)"
            R"("service":"wled","host":"wled-1.local","ip":"192.168.1.57","port":80,"txt":null,)"
            R"("version":"0.15.0","mac":"A0:B1:C2:D3:E4:F5","leds":30,"product":"B P","online":true,)"
            R"("lastSeen":1765000000123})");

  Device empty;
  // An unset TXT is written as null, as above; a set one holding a single empty string must come
  // out as [""].
  empty.TXT = std::vector<std::string>{""};
  out.clear();
  appendDeviceJson(out, empty);
  EXPECT_EQ(out, R"({"id":"","instance":"","name":"","service":"","host":"","ip":"","port":0,"txt":[""],)"
                 R"("version":"","mac":"","leds":0,"product":"","online":false,"lastSeen":0})");
}

using test::dev;

// The order the device list is written in (deviceListJson sorts with it).
TEST(DeviceLess, OnlineThenServiceThenLowerCasedName) {
  struct Case {
    const char* name;
    Device a, b;
    bool aFirst;
  };
  // É shows why lower-casing must go beyond ASCII: "Été" becomes "été", whose last é sorts after
  // the a of "éta", so the result is false. Left alone, É (C3 89) would sort before é (C3 A9) and
  // give true.
  const Case cases[] = {
      {"case-insensitive name", dev("A", "wled", false), dev("b", "wled", false), true},
      {"reverse", dev("b", "wled", false), dev("A", "wled", false), false},
      {"online wled before offline tavorinex", dev("z", "wled", true), dev("a", "tavorinex", false), true},
      {"tavorinex before wled when both online", dev("zz", "tavorinex", true), dev("aa", "wled", true), true},
      {"wled after tavorinex", dev("aa", "wled", true), dev("zz", "tavorinex", true), false},
      {"Unicode lower-casing, not only A-Z", dev("\u00C9t\u00E9", "wled", true),
       dev("\u00E9ta", "wled", true), false},
      {"bytes after lower-casing", dev("\u00C9", "tavorinex", true), dev("z", "tavorinex", true), false},
      {"equal keys are not less", dev("Same", "wled", true), dev("same", "wled", true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceLess(deviceKey(c.a), deviceKey(c.b)), c.aFirst) << c.name;
}

TEST(DeviceListJson, EnvelopeInDeviceOrder) {
  DeviceList list;
  // The expected order is A, b, É, c: c is offline and so goes last, although its name sorts
  // before É, whose first byte is C3.
  for (const char* name : {"b", "\u00C9", "A", "c"}) {
    Device d = dev(name, "wled", std::string_view(name) != "c");
    d.ID = name;
    list.devices.push_back(d);
  }
  list.ifaces = std::vector<std::string>{"eth0 (10.0.0.2)", "<wlan0>"};
  list.lastScan = 7;
  const std::string out = deviceListJson(list);
  std::vector<size_t> at;
  for (const char* id : {R"("id":"A")", R"("id":"b")", "\"id\":\"\u00C9\"", R"("id":"c")"})
    at.push_back(out.find(id));
  // A missing id gives npos, the largest size_t, which would still look sorted in last place; the
  // count of npos below rules that out.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << out;
  EXPECT_TRUE(out.starts_with(R"({"devices":[{)")) << out;
  // The x delimiter is needed because the text itself contains )", which would end a plain raw
  // literal.
  EXPECT_TRUE(out.ends_with(
      R"x(}],"interfaces":["eth0 (10.0.0.2)","\u003cwlan0\u003e"],"lastScan":7,"scanning":false})x"
      "\n"))
      << out;
  EXPECT_EQ(deviceListJson(DeviceList{}),
            "{\"devices\":[],\"interfaces\":null,\"lastScan\":0,\"scanning\":false}\n");
}

}  // namespace
}  // namespace tf
