// The merge of received resource records into the tables: devices, details, addresses.
#include <string_view>
#include <unordered_set>
#include <utility>

#include "state/state.h"
#include "text/text.h"

namespace tf {

namespace {

// What gets into the tables is bounded, so that no peer can make the program
// keep unbounded data; entries already in keep being updated.
constexpr size_t maxDevices = 6144;
constexpr size_t maxHosts = 12288;
constexpr size_t maxTxtStrings = 64;
constexpr size_t maxTxtBytes = 4096;
// RFC 1035's limit on a name in wire form; no real responder sends longer.
constexpr size_t maxNameOctets = 255;

// The wire length of a name read as text: each label's length byte and
// bytes, and the closing zero.
bool tooLong(std::string_view name) { return (name.empty() ? 1 : name.size() + 2) > maxNameOctets; }

// Says once per record that a table is full: from then on new controllers
// are not listed, and a person may want to know why. The line is written by
// State::handle once the lock is released.
void reportFull(Record& tables, bool& reported, const char* line) {
  if (reported) return;
  reported = true;
  tables.notice = line;
}

// The strings of a TXT record that are kept: the first ones, up to 64 of
// them and 4 KiB together.
std::vector<std::string> keptTxt(const std::vector<std::string>& strings) {
  std::vector<std::string> kept;
  size_t bytes = 0;
  for (const auto& s : strings) {
    if (kept.size() == maxTxtStrings || bytes + s.size() > maxTxtBytes) break;
    bytes += s.size();
    kept.push_back(s);
  }
  return kept;
}

// What a TXT string costs of the kept-text budget: its bytes and its length
// byte, so that empty strings are not free.
size_t txtCost(const std::string& s) { return s.size() + 1; }

uint32_t numeric(const std::array<uint8_t, 4>& ip) {
  return uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3];
}

// The service types, by the lower-cased owner name of their PTR records.
const char* serviceOf(std::string_view owner) {
  if (owner == "_tavorinex._tcp.local") return "tavorinex";
  if (owner == "_wled._tcp.local") return "wled";
  return nullptr;
}

std::string dotted(const std::array<uint8_t, 4>& ip) {
  std::string out;
  out.reserve(15);
  for (size_t i = 0; i < ip.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(ip[i]);
  }
  return out;
}

// The instance label: the target cut before the first "._" past position 0.
std::string instanceOf(const std::string& target) {
  const size_t cut = target.find("._");
  return cut != std::string::npos && cut > 0 ? target.substr(0, cut) : target;
}

// Sets `field` to `value`; notes in `shown` whether that changed it.
template <class T, class V>
void set(T& field, V&& value, bool& shown) {
  if (field == value) return;
  field = std::forward<V>(value);
  shown = true;
}

// Addresses by host name. A full table still takes the hosts of devices,
// those already known and those this datagram names in SRV records.
bool mergeHosts(Record& tables, std::span<const rr> records) {
  auto& hosts = tables.hosts;
  auto& devices = tables.devices;
  bool hostsChanged = false;
  std::optional<std::unordered_set<std::string_view>> ownHosts;
  const auto isOwnHost = [&](const std::string& name) {
    if (!ownHosts) {
      ownHosts.emplace();
      for (const auto& [id, device] : devices) ownHosts->insert(device->Host);
      for (const rr& r : records)
        if (r.Type == typeSRV) ownHosts->insert(r.Target);
    }
    return ownHosts->contains(name);
  };
  for (const rr& r : records) {
    if (r.Type != typeA || !r.IP || tooLong(r.Name)) continue;
    // Loopback, this computer, multicast and the like are never a
    // controller, and must not be asked as one.
    if (refusedHostAddress(tables, numeric(*r.IP))) continue;
    std::string ip = dotted(*r.IP);
    auto it = hosts.find(r.Name);
    if (it == hosts.end()) {
      if (hosts.size() >= maxHosts && !isOwnHost(r.Name)) {
        reportFull(tables, tables.hostsFullReported,
                   "tavorinex-finder: host table full; further host names are not kept");
        continue;
      }
      it = hosts.emplace(r.Name, std::string()).first;
    }
    if (it->second != ip) {
      it->second = std::move(ip);
      hostsChanged = true;
    }
  }
  return hostsChanged;
}

// Devices, born from PTR records of either service.
bool mergeDevices(Record& tables, std::span<const rr> records, int64_t now) {
  auto& devices = tables.devices;
  bool shown = false;
  for (const rr& r : records) {
    if (r.Type != typePTR || tooLong(r.PTR)) continue;
    const char* service = serviceOf(r.Name);
    if (!service) continue;
    std::string key = lowerCase(r.PTR);
    auto it = devices.find(key);
    if (it == devices.end()) {
      if (devices.size() >= maxDevices) {
        reportFull(tables, tables.devicesFullReported,
                   "tavorinex-finder: device table full; further controllers are not listed");
        continue;
      }
      auto device = std::make_unique<Device>();
      device->ID = key;
      device->Instance = instanceOf(r.PTR);
      device->Name = device->Instance;
      device->Service = service;
      it = devices.emplace(std::move(key), std::move(device)).first;
      shown = true;
    }
    Device& d = *it->second;
    // A controller seen once as current never goes back to pre-2.0.
    if (std::string_view(service) == "tavorinex") set(d.Service, service, shown);
    set(d.Online, true, shown);
    set(d.LastSeen, now, shown);
  }
  return shown;
}

// Details of known devices; any record naming a device marks it seen.
bool mergeDetails(Record& tables, std::span<const rr> records, int64_t now, bool& hostSet) {
  auto& devices = tables.devices;
  bool shown = false;
  for (const rr& r : records) {
    if (r.Type == typeSRV && tooLong(r.Target)) continue;
    auto it = devices.find(r.Name);
    if (it == devices.end()) continue;
    Device& d = *it->second;
    if (r.Type == typeSRV) {
      set(d.Host, r.Target, shown);
      set(d.Port, r.Port, shown);
      hostSet = true;
    }
    set(d.Online, true, shown);
    set(d.LastSeen, now, shown);
  }
  return shown;
}

// Addresses of devices. Every device whose host is known already holds that
// host's address, since only the merge writes Host, IP and hosts; so
// the whole table needs a walk only when an address changed, and otherwise
// only the devices given a host in this call.
bool refreshAddresses(Record& tables, std::span<const rr> records, bool hostsChanged, bool hostSet) {
  auto& hosts = tables.hosts;
  auto& devices = tables.devices;
  bool shown = false;
  const auto refresh = [&](Device& d) {
    if (d.Host.empty()) return;
    auto found = hosts.find(d.Host);
    if (found != hosts.end()) set(d.IP, found->second, shown);
  };
  if (hostsChanged) {
    for (auto& [id, device] : devices) refresh(*device);
  } else if (hostSet) {
    for (const rr& r : records) {
      if (r.Type != typeSRV) continue;
      auto it = devices.find(r.Name);
      if (it != devices.end()) refresh(*it->second);
    }
  }
  return shown;
}

// Replaces the device's TXT strings with a record's: those keptTxt keeps, as
// far as the kept-text budget leaves room for them. Returns true when the
// list shows a change.
bool replaceTxt(Record& tables, Device& d, const std::vector<std::string>& strings) {
  bool shown = false;
  std::vector<std::string> kept;
  size_t cost = 0;
  if (!strings.empty()) {
    const size_t room = keptTextRoom(tables, d, KeptKind::txt);
    for (auto& s : keptTxt(strings)) {
      if (cost + txtCost(s) > room) break;
      cost += txtCost(s);
      kept.push_back(std::move(s));
    }
  }
  chargeKeptText(tables, d, KeptKind::txt, cost);
  if (kept.empty()) {
    set(d.TXT, std::nullopt, shown);
  } else {
    set(d.TXT, std::move(kept), shown);
  }
  return shown;
}

// TXT strings of known devices, once the addresses are in: the kept-text
// budget is shared by address.
bool mergeTxt(Record& tables, std::span<const rr> records) {
  bool shown = false;
  for (const rr& r : records) {
    if (r.Type != typeTXT) continue;
    auto it = tables.devices.find(r.Name);
    if (it == tables.devices.end()) continue;
    shown = replaceTxt(tables, *it->second, r.TXT) || shown;
  }
  return shown;
}

}  // namespace

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool State::handle(std::span<const rr> records) {
  std::string notice;
  const bool shown = change([&](Record& r) {
    const bool changed = merge(r, records, nowMillis());
    notice = std::exchange(r.notice, {});
    return changed;
  });
  if (!notice.empty() && report) report(notice);
  return shown;
}

bool merge(Record& tables, std::span<const rr> records, int64_t now) {
  // Only changes to serialised fields count; the host table is not shown.
  const bool hostsChanged = mergeHosts(tables, records);
  bool shown = mergeDevices(tables, records, now);
  bool hostSet = false;
  shown = mergeDetails(tables, records, now, hostSet) || shown;
  shown = refreshAddresses(tables, records, hostsChanged, hostSet) || shown;
  shown = mergeTxt(tables, records) || shown;
  return shown;
}

}  // namespace tf
