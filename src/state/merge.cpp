// The merge of received records into the record: devices, details, addresses.
#include <string_view>

#include "state/state.h"
#include "text/text.h"

namespace tf {

namespace {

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

}  // namespace

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool State::handle(std::span<const rr> records) {
  return change([&](Record& r) { return merge(r, records, nowMillis()); });
}

bool merge(Record& record, std::span<const rr> records, int64_t now) {
  auto& hosts = record.hosts;
  auto& devices = record.devices;
  // Only changes to serialised fields count; the host table is not shown.
  bool shown = false;

  // Addresses by host name.
  bool hostsChanged = false;
  for (const rr& r : records) {
    if (r.Type != typeA || !r.IP) continue;
    std::string ip = dotted(*r.IP);
    auto [it, added] = hosts.try_emplace(r.Name);
    if (added || it->second != ip) {
      it->second = std::move(ip);
      hostsChanged = true;
    }
  }

  // Devices, born from PTR records of either service.
  for (const rr& r : records) {
    if (r.Type != typePTR) continue;
    const char* service = serviceOf(r.Name);
    if (!service) continue;
    std::string key = lowerCase(r.PTR);
    auto it = devices.find(key);
    if (it == devices.end()) {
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

  // Details of known devices; any record naming a device marks it seen.
  bool hostSet = false;
  for (const rr& r : records) {
    auto it = devices.find(r.Name);
    if (it == devices.end()) continue;
    Device& d = *it->second;
    if (r.Type == typeTXT) {
      if (r.TXT.empty()) {
        set(d.TXT, std::nullopt, shown);
      } else {
        set(d.TXT, r.TXT, shown);
      }
    } else if (r.Type == typeSRV) {
      set(d.Host, r.Target, shown);
      set(d.Port, r.Port, shown);
      hostSet = true;
    }
    set(d.Online, true, shown);
    set(d.LastSeen, now, shown);
  }

  // Addresses of devices. Every device whose host is known already holds that
  // host's address, since only the merge writes Host, IP and hosts; so
  // the whole table needs a walk only when an address changed, and otherwise
  // only the devices given a host in this call.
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

}  // namespace tf
