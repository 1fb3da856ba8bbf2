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

// Controllers added by address. An address is a number: A.B.C.D is
// A << 24 | B << 16 | C << 8 | D.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 80;
  bool operator==(const Endpoint&) const = default;
};

inline constexpr size_t maxRemembered = 1024;

// "A.B.C.D".
std::string dottedText(uint32_t ip);
// "A.B.C.D" for port 80, "A.B.C.D:P" otherwise: how an address is listed.
std::string endpointText(const Endpoint& at);

// What a user asked to add: one address (with its port), or a prefix or a
// range to sweep (port 80).
struct AddressRequest {
  bool sweep = false;
  uint32_t first = 0;  // first and last address, inclusive; equal for one address
  uint32_t last = 0;
  uint16_t port = 80;
  std::string error;  // a one-line reason when refused; empty when accepted
};
// Reads "A.B.C.D", "A.B.C.D:P" (1 to 65535), "A.B.C.D/N" (N from 22 to 32,
// host bits ignored) or "A.B.C.D-A.B.C.E" (at most 1024 addresses), with
// white space around it, in at most 256 bytes. Refuses anything else, and
// any address in 0/8, 127/8, 224/4 or 240/4.
AddressRequest parseAddressRequest(std::string_view text);

// The remembered-address file: one address a line as `endpointText` writes
// it; blank lines and lines starting with '#' skipped, repeats ignored.
// nullopt when any other line is found or it lists more than 1024 addresses.
std::optional<std::vector<Endpoint>> parseAddressFile(std::string_view text);
// The file's text for `list`, with a comment saying what it is.
std::string addressFileText(std::span<const Endpoint> list);

}  // namespace tf
