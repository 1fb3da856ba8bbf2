// The one shared state record (the device table, the host-name table, the
// scan flag and times), the only ways to change or read it, and the device
// list's JSON form.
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
#include <utility>
#include <vector>

#include "mdns/mdns.h"

namespace tf {

using Clock = std::chrono::steady_clock;

// What a controller's info document tells of its health and build, each
// value only when the document held it with the right type.
struct FleetValues {
  std::optional<int64_t> Signal;  // Wi-Fi quality, 0-100
  std::optional<int64_t> RSSI;    // dBm
  std::optional<int64_t> Channel;
  std::optional<std::string> BSSID;  // the access point, upper-case MAC text
  std::optional<int64_t> Uptime;     // seconds
  std::optional<int64_t> FreeHeap;   // bytes
  std::optional<std::string> Arch;
  std::optional<std::string> Release;  // the build's board name
  std::optional<int64_t> Build;
  std::optional<bool> Live;        // driven by a live stream
  std::optional<int64_t> FSUsed;   // KiB
  std::optional<int64_t> FSTotal;  // KiB
  bool operator==(const FleetValues&) const = default;
};

// One controller. Serialised fields are UpperCamelCase; `infoAt`, `fleet`
// and `kept` are not in the device list.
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
  // The fleet view's values, from the last info document stored.
  struct Fleet {
    FleetValues values;
    int64_t read = 0;       // Unix ms of that read; 0 before any
    int64_t restarted = 0;  // Unix ms of the last restart noticed; 0 if none
  } fleet;
  // What its kept text (info and TXT) is charged to the budget below.
  struct KeptText {
    std::string address;  // the IP it was charged under ("" before one was known)
    size_t info = 0;
    size_t txt = 0;
  } kept;
};

// Text kept from peers (info documents and TXT strings) across all mDNS
// devices, and per address: each device may keep 4 KiB of each, but one
// peer announcing thousands of instances must not make the list huge, and
// must not take all the room from the controllers beside it.
inline constexpr size_t keptTextBudget = size_t{1024} * 1024;
inline constexpr size_t keptTextShare = size_t{32} * 1024;
struct TextBudget {
  size_t total = 0;
  std::unordered_map<std::string, size_t> byAddress;  // charged bytes by IP
};
enum class KeptKind { info, txt };

// An IPv4 endpoint. An address is a number: A.B.C.D is
// A << 24 | B << 16 | C << 8 | D.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 80;
  bool operator==(const Endpoint&) const = default;
};

// What one interface's sockets did, as discovery counts it between two
// hand-overs to the record: plain numbers, added up by addTally.
struct InterfaceTally {
  std::string name;
  uint32_t ip = 0;
  uint64_t sent = 0;    // questions the system took
  uint64_t failed = 0;  // questions it refused
  // The text of the last send's error, "" when the last send succeeded;
  // absent when nothing was sent.
  std::optional<std::string> lastSend;
  uint64_t heard = 0;    // datagrams received, other than its own questions
  uint64_t answers = 0;  // of them, those with a record of the two services
};

// Why nothing may be found, decided at the end of each cycle.
enum class NetworkCause { none, nointerface, blocked, silent, noanswer };

// One interface in the network report, keyed by name and address so that its
// counts outlive the sockets, which each cycle opens again.
struct InterfaceReport {
  std::string name;
  uint32_t ip = 0;
  uint8_t prefix = 32;
  uint64_t sent = 0;
  std::string sendError;  // of the last send; "" when it succeeded
  uint64_t heard = 0;
  uint64_t answers = 0;
  // The latest cycle's sends only.
  uint64_t cycleSent = 0;
  uint64_t cycleFailed = 0;
};
struct NetworkReport {
  std::vector<InterfaceReport> interfaces;  // the latest cycle's, in its order
  std::vector<InterfaceReport> earlier;     // seen before, kept for their counts
  uint64_t cycles = 0;                      // ended since start-up
  NetworkCause cause = NetworkCause::none;
};

// Controllers known by address are the addresses folder's own part of the
// record, guarded by the same lock; its shape is not seen here. The device
// list sees them only through `appendShown`, set with the book.
struct AddressBook;
struct ByAddress {
  std::shared_ptr<AddressBook> book;
  // Appends the book's devices that the list shows to `out`, which holds the
  // mDNS devices already.
  void (*appendShown)(const AddressBook& book, std::vector<Device>& out) = nullptr;
};

// The record's contents, reached only inside State::change and State::read.
struct Record {
  // Devices are never removed or moved: a Device pointer taken inside a change
  // or read stays valid; its fields are used only inside another one.
  std::unordered_map<std::string, std::unique_ptr<Device>> devices;
  std::unordered_map<std::string, std::string> hosts;  // host name -> dotted IPv4
  bool scanning = false;
  int64_t lastScan = 0;
  // When the latest cycle's query phase began (Unix ms).
  int64_t cycleStart = 0;
  std::optional<std::vector<std::string>> ifaces;
  Clock::time_point lastPoll = Clock::now();
  TextBudget kept;
  // The computer's own addresses (the current cycle's interfaces): A records
  // naming one of them are not taken.
  std::vector<uint32_t> ownAddresses;
  // Where the last cycle's follow-up questions stopped (an instance name, a
  // host name), so that the next cycle goes on through the rest.
  std::string followUpSrv;
  std::string followUpAddr;

  ByAddress byAddress;

  // What the network report shows: counts per interface since start-up and
  // the diagnosis of the last cycle (network.cpp).
  NetworkReport network;

  // A table that became full is said once; `notice` holds the line until
  // State::handle writes it outside the lock.
  bool devicesFullReported = false;
  bool hostsFullReported = false;
  std::string notice;

  // The listener for the controllers' own broadcasts (UDP port 65506), as
  // the network report shows it.
  struct BroadcastListener {
    bool listening = false;
    std::string error;   // why it could not be opened; empty while listening
    uint64_t heard = 0;  // datagrams used since start-up
  } broadcasts;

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

  // Where handle's one-line notices go (a table became full); none by default.
  // Set before any other task uses the state.
  void (*report)(std::string_view line) = nullptr;

 private:
  mutable std::mutex mu;
  Record record;
};

// Wall-clock milliseconds since the Unix epoch, truncated.
int64_t nowMillis();

// The merge of State::handle on a record the caller has locked, at `now`.
bool merge(Record& tables, std::span<const rr> records, int64_t now);

// The bytes of `kind` that `d` may keep now: what the total budget and the
// share of its address (its IP) leave, its own text of that kind counted
// as free.
size_t keptTextRoom(const Record& r, const Device& d, KeptKind kind);
// Records that `d` now keeps `bytes` of `kind`, charged under its IP; its
// whole charge moves there. `bytes` must fit in keptTextRoom.
void chargeKeptText(Record& r, Device& d, KeptKind kind, size_t bytes);

// Why no address from `first` to `last` (inclusive) can be a controller's,
// when one of them is in 0/8, 127/8, 224/4 or 240/4; null otherwise.
const char* refusedBlockReason(uint32_t first, uint32_t last);
// Whether an address learnt from the network is never a controller: in
// 0/8, 127/8, 224/4 or 240/4 (255.255.255.255 included), or one of the
// computer's own addresses.
bool refusedHostAddress(const Record& r, uint32_t ip);

// The network report's side of a cycle's start: `interfaces` (name, address,
// mask length) become the report's list in that order, each with the counts
// it had when last seen, and the cycle's send counts start from zero.
struct InterfaceKey {
  std::string name;
  uint32_t ip = 0;
  uint8_t prefix = 32;
};
void beginNetworkCycle(NetworkReport& n, std::span<const InterfaceKey> interfaces);
// Adds what one interface's sockets counted; a tally of an interface not
// known to the report is dropped.
void addTally(NetworkReport& n, const InterfaceTally& tally);
// The diagnosis over the counts, the first that holds: no interface; every
// send of the latest cycle refused on every interface; after two cycles or
// more, questions sent and nothing heard; something heard but no answer
// and `devicesListed` false; none otherwise, and before the first cycle ends.
NetworkCause decideCause(const NetworkReport& n, bool devicesListed);
// A cycle has ended: counted, and its cause decided.
void endNetworkCycle(NetworkReport& n, bool devicesListed);
// "none", "nointerface", "blocked", "silent", "noanswer".
std::string_view causeName(NetworkCause cause);
// The "/api/network" body.
std::string networkJson(const Record& r);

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
// The indices of `list.devices` in the order deviceListJson writes them.
std::vector<size_t> listOrder(const DeviceList& list);
// Appends what deviceListJson writes after the devices' array, from
// `,"interfaces":` to the closing brace and newline.
void appendListTail(std::string& out, const DeviceList& list);

// Appends `text` as a JSON string: <, >, &, U+2028, U+2029 and controls
// escaped, every invalid UTF-8 byte written as \ufffd.
void appendJsonString(std::string& out, std::string_view text);
// Appends the fourteen-key JSON object of a device.
void appendDeviceJson(std::string& out, const Device& device);

// Appends the fleet values of `d` that are known, each as `,"key":value`,
// in the order signal, rssi, channel, bssid, uptime, read, freeHeap, arch,
// release, build, live, fsUsed, fsTotal, restarted; "read" and "restarted"
// once its info document has been read. Nothing for a device never read.
void appendFleetDetails(std::string& out, const Device& d);

// The strong entity tag of a reply body: a quoted 64-bit hash of its bytes,
// the same for the same bytes in every run, another for other bytes but
// for a one in 2^64 chance.
std::string bodyETag(std::string_view body);

// "A.B.C.D".
std::string dottedText(uint32_t ip);
// `host` for port 80, "host:P" otherwise: how an endpoint is written, in the
// lists, in URLs and in a request's Host.
std::string hostPortText(std::string_view host, uint16_t port);
// hostPortText of the endpoint's dotted address.
std::string endpointText(const Endpoint& at);

}  // namespace tf
