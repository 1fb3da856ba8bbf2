#include <gtest/gtest.h>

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
  empty.TXT = std::vector<std::string>{""};
  out.clear();
  appendDeviceJson(out, empty);
  EXPECT_EQ(out, R"({"id":"","instance":"","name":"","service":"","host":"","ip":"","port":0,"txt":[""],)"
                 R"("version":"","mac":"","leds":0,"product":"","online":false,"lastSeen":0})");
}

}  // namespace
}  // namespace tf
