// The one shared state record (the device table, the host-name table, the
// scan flag and times), the only ways to change or read it, and the device
// list's JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// Controllers added by address. An address is a number: A.B.C.D is
// A << 24 | B << 16 | C << 8 | D.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 80;
  bool operator==(const Endpoint&) const = default;
};

inline constexpr size_t maxRemembered = 1024;
// Ranges waiting for their sweep: each takes 2 s or more.
inline constexpr size_t maxQueuedSweeps = 16;

// A controller added by address.
struct Remembered {
  Endpoint at;
  std::string text;        // endpointText(at): how it is listed and named in requests
  int64_t lastAnswer = 0;  // Unix milliseconds of its last usable info document; 0: none yet
  // What it says of itself: listed among the devices once it has answered,
  // unless an mDNS device has the same address and port.
  Device device;
};

// The record's contents, reached only inside State::change and State::read.
struct Record {
  // Devices are never removed or moved: a Device pointer taken inside a change
  // or read stays valid; its fields are used only inside another one.
  std::unordered_map<std::string, std::unique_ptr<Device>> devices;
  std::unordered_map<std::string, std::string> hosts;  // host name -> dotted IPv4
  bool scanning = false;
  int64_t lastScan = 0;
  std::optional<std::vector<std::string>> ifaces;
  Clock::time_point lastPoll = Clock::now();

  // Controllers added by address, in the order added; at most maxRemembered.
  std::vector<Remembered> remembered;
  // Single addresses waiting to be asked, all at once, by one task.
  std::vector<Endpoint> askQueue;
  bool asking = false;  // that task runs; it ends once the queue is empty
  // Prefixes and ranges waiting to be swept, one after another (first, last);
  // at most maxQueuedSweeps.
  std::vector<std::pair<uint32_t, uint32_t>> sweepQueue;
  bool sweeping = false;  // a sweep runs; it ends once the queue is empty
  // The file that keeps `remembered` (empty: none), and its one writer at a
  // time: a change made while it writes makes it write once more.
  std::filesystem::path addressFile;
  bool saving = false;
  bool saveAgain = false;

  // Moves on with every change to what the device list shows: a list built
  // at one version can be served again while the version is the same.
  uint64_t listVersion() const { return version; }

 private:
  friend class State;
  uint64_t version = 0;
};

class State {
 public:
  // Runs `fn(Record&)` under the lock. `fn` returns true when it altered what
  // the device list shows (a serialised device field, `scanning`, `lastScan`,
  // `ifaces`); the list version then moves on. Returns what `fn` returned.
  template <class F>
  bool change(F&& fn) {
    std::lock_guard lock(mu);
    const bool shown = std::forward<F>(fn)(record);
    if (shown) ++record.version;
    return shown;
  }

  // Runs `fn(const Record&)` under the lock and returns its result, which
  // must not point into the record.
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(mu);
    return std::forward<F>(fn)(std::as_const(record));
  }

  // Merges the records of one datagram into the tables; returns true when
  // the device list shows something new. A datagram naming a device shows a
  // new "lastSeen" unless it arrives within the same millisecond.
  bool handle(std::span<const rr> records);

 private:
  mutable std::mutex mu;
  Record record;
};

// Wall-clock milliseconds since the Unix epoch, truncated.
int64_t nowMillis();

// The merge of State::handle on a record the caller has locked, at `now`.
bool merge(Record& r, std::span<const rr> records, int64_t now);

// What the device list is sorted by: online first; the same service by
// lower-cased name; otherwise "tavorinex" first.
struct DeviceKey {
  bool online = false;
  std::string_view service;  // the device's own text: the key lives no longer
  std::string name;          // lower-cased
};
DeviceKey deviceKey(const Device& d);
bool deviceLess(const DeviceKey& a, const DeviceKey& b);

// What the device list shows, copied out of the record.
struct DeviceList {
  std::vector<Device> devices;
  bool scanning = false;
  int64_t lastScan = 0;
  std::optional<std::vector<std::string>> ifaces;
};
DeviceList copyList(const Record& r);

// The "/api/devices" body: the devices in deviceLess order, the interfaces,
// the last scan time and the scanning flag.
std::string deviceListJson(const DeviceList& list);

// Appends `text` as a JSON string: <, >, &, U+2028, U+2029 and controls
// escaped, every invalid UTF-8 byte written as \ufffd.
void appendJsonString(std::string& out, std::string_view text);
// Appends the fourteen-key JSON object of a device.
void appendDeviceJson(std::string& out, const Device& device);

// "A.B.C.D".
std::string dottedText(uint32_t ip);
// "A.B.C.D" for port 80, "A.B.C.D:P" otherwise: how an address is listed.
std::string endpointText(const Endpoint& at);
// `text` without the ASCII white space around it, as requests and the
// remembered-address file are read.
std::string_view trimAddressText(std::string_view text);

// What a user asked to add: one address (with its port), or a prefix or a
// range to sweep (port 80).
struct AddressRequest {
  bool sweep = false;
  uint32_t first = 0;  // first and last address, inclusive; equal for one address
  uint32_t last = 0;
  uint16_t port = 80;
  std::string error;  // a one-line reason when refused; empty when accepted
  // Refused for how the text is written, rather than for the addresses it names.
  bool formError = false;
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

// Adds `at` to the end of the remembered list, unless it is there already.
// Returns the entry, or null when the list is full.
Remembered* remember(Record& r, const Endpoint& at);
// The entry listed as `text`, or null.
Remembered* findRemembered(Record& r, std::string_view text);
// Removes the entry listed as `text`. Returns false when there is none.
bool forgetRemembered(Record& r, std::string_view text);
// The "/api/addresses" body: the entries in the order added, and the sweep flag.
std::string addressListJson(const Record& r);

}  // namespace tf
