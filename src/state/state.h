// The one shared state record: the device table, the host-name table, the
// scan flag and times, and the JSON form of a device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mdns/mdns.h"

namespace tf {

using Clock = std::chrono::steady_clock;

// One controller. Serialised fields are UpperCamelCase; `infoAt` is internal.
struct Device {
  std::string ID;        // lower-cased service-instance name; the table key
  std::string Instance;  // PTR target in received case, cut before the first "._"
  std::string Name;      // Instance, or the controller's own name once known
  std::string Service;   // "tavorinex" or "wled"
  std::string Host;      // lower-cased SRV target
  std::string IP;        // dotted IPv4 of Host; never cleared once set
  uint16_t Port = 0;
  std::optional<std::vector<std::string>> TXT;  // absent until a TXT record with strings
  std::string Version;
  std::string MAC;
  int64_t LEDs = 0;
  std::string Product;
  bool Online = false;
  int64_t LastSeen = 0;                     // Unix milliseconds
  std::optional<Clock::time_point> infoAt;  // last successful info fetch
};

struct State {
  // Guards every field below and every Device reachable from `devices`.
  std::mutex mu;
  // Devices are never removed or moved: references taken under `mu` stay valid.
  std::unordered_map<std::string, std::unique_ptr<Device>> devices;
  std::unordered_map<std::string, std::string> hosts;  // host name -> dotted IPv4
  bool scanning = false;
  int64_t lastScan = 0;
  std::optional<std::vector<std::string>> ifaces;
  Clock::time_point lastPoll = Clock::now();

  // Counts changes to what the device list shows. Every writer of a device
  // field, `hosts` aside, or of `scanning`, `lastScan` or `ifaces` adds one,
  // so that a device-list reply built at one count can be served again.
  uint64_t changes = 0;
  std::shared_ptr<const std::string> listReply;  // built at `listReplyAt`
  uint64_t listReplyAt = 0;

  // Merges the records of one datagram into the tables; takes `mu` itself.
  void handle(std::span<const rr> records);
};

// Wall-clock milliseconds since the Unix epoch, truncated.
int64_t nowMillis();

// Appends `text` as a JSON string: <, >, &, U+2028, U+2029 and controls
// escaped, every invalid UTF-8 byte written as \ufffd.
void appendJsonString(std::string& out, std::string_view text);
// Appends the fourteen-key JSON object of a device.
void appendDeviceJson(std::string& out, const Device& device);

}  // namespace tf
