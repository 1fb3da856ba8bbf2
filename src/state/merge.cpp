#include <string_view>

#include "state/state.h"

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

}  // namespace

void State::handle(std::span<const rr> records) {
  std::lock_guard lock(mu);
  const int64_t now = nowMillis();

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
    }
    Device& d = *it->second;
    // A controller seen once as current never goes back to pre-2.0.
    if (std::string_view(service) == "tavorinex") d.Service = service;
    d.Online = true;
    d.LastSeen = now;
  }

  // Details of known devices; any record naming a device marks it seen.
  bool hostSet = false;
  for (const rr& r : records) {
    auto it = devices.find(r.Name);
    if (it == devices.end()) continue;
    Device& d = *it->second;
    if (r.Type == typeTXT) {
      if (r.TXT.empty()) {
        d.TXT.reset();
      } else {
        d.TXT = r.TXT;
      }
    } else if (r.Type == typeSRV) {
      d.Host = r.Target;
      d.Port = r.Port;
      hostSet = true;
    }
    d.Online = true;
    d.LastSeen = now;
  }

  // Addresses of devices. Every device whose host is known already holds that
  // host's address, since only this function writes Host, IP and hosts; so
  // the whole table needs a walk only when an address changed, and otherwise
  // only the devices given a host in this call.
  const auto refresh = [&](Device& d) {
    if (d.Host.empty()) return;
    auto found = hosts.find(d.Host);
    if (found != hosts.end()) d.IP = found->second;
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
  ++changes;
}

}  // namespace tf
