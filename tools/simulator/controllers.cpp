// Controllers and their settings.
#include <arpa/inet.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>

#include "simulator.h"

namespace sim {

namespace json = boost::json;

// Does nothing without a log. The flush after each line lets a process following the file see it
// at once.
void Sim::logLine(const std::string& line) {
  if (log == nullptr) return;
  std::fputs(line.c_str(), log);
  std::fputc('\n', log);
  std::fflush(log);
}

// Must run again whenever an address or the list changes. If two controllers share an address, the
// later one in the list is found.
void Sim::index() {
  byIP.clear();
  for (auto& c : controllers) byIP[addressKey(c.ip)] = c.index;
}

std::string dotted(const IPv4& ip) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, ip.data(), text, sizeof text);
  return text;
}

// inet_pton takes only the full dotted form with four decimal parts, so "10" is no address, and
// select in the control socket can go on to read it as an index.
std::optional<IPv4> parseIP(const std::string& text) {
  IPv4 ip{};
  if (inet_pton(AF_INET, text.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

uint32_t addressKey(const IPv4& ip) {
  uint32_t k;
  std::memcpy(&k, ip.data(), 4);
  return k;
}

// The steady clock does not jump when the system time is set, but its zero point is arbitrary:
// only differences between two readings mean anything.
int64_t monoMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A snapshot: kind, instance and address are copied in as they are now, and later changes to them
// do not reach the returned object.
json::object defaultInfo(const Controller& c) {
  const bool tav = c.kind == "tavorinex";
  // Spread like a real house: most signals good, each controller its own.
  const int64_t signal = 48 + static_cast<int64_t>(c.index * 37 % 50);
  char mac[13];
  // Six prefix digits, six of the index and the final zero fill the 13 bytes; the mask keeps a
  // large index from taking more digits. A tavorinex with index 1 gets a0b1c2000001.
  std::snprintf(mac, sizeof mac, "%s%06zx", tav ? "a0b1c2" : "c8c9a3", c.index & 0xffffff);
  json::object leds{
      {"count", 30 + c.index % 270}, {"pwr", 0}, {"fps", 42},     {"maxpwr", 850}, {"maxseg", 32},
      {"seglc", json::array{1}},     {"lc", 1},  {"rgbw", false}, {"wv", 0},       {"cct", 0}};
  return json::object{
      {"ver", tav ? "2.1.3" : "0.14.4"},
      {"vid", tav ? 2411020 : 2405180},
      {"leds", std::move(leds)},
      {"str", false},
      {"name", c.instance},
      {"udpport", 21324},
      {"live", false},
      {"liveseg", -1},
      {"lm", ""},
      {"lip", ""},
      {"ws", 0},
      {"fxcount", 187},
      {"palcount", 71},
      {"cpalcount", 0},
      {"wifi", json::object{{"bssid", c.index % 3 == 2 ? "7C:10:C9:3A:5B:0E" : "7C:10:C9:3A:5B:02"},
                            {"rssi", signal / 2 - 100},
                            {"signal", signal},
                            {"channel", c.index % 3 == 2 ? 11 : 6}}},
      {"fs", json::object{{"u", 12}, {"t", 983}, {"pmt", 0}}},
      {"ndc", 0},
      {"arch", "esp32"},
      {"release", tav ? "ESP32" : "ESP32_V4"},
      {"core", "v4.4.7-dirty"},
      {"lwip", 0},
      {"freeheap", 176432 - static_cast<int64_t>(c.index % 64) * 512},
      {"uptime", (monoMillis() - c.bootMs) / 1000},
      {"time", "2024-6-1, 12:00:00"},
      {"opt", 79},
      {"brand", tav ? "Tavorinex" : "WLED"},
      {"product", tav ? "Strip Controller S1" : "FOSS"},
      {"mac", mac},
      {"ip", dotted(c.ip)},
  };
}

// Works on a copy, so the stored info keeps its configured values. The uptime is worked out from
// `bootMs` on each call, but only where an integer is stored: a key removed or given another type
// through `configure` stays that way.
json::object infoNow(const Controller& c) {
  json::object info = c.info;
  if (auto* up = info.if_contains("uptime"); up && up->is_int64()) *up = (monoMillis() - c.bootMs) / 1000;
  if (c.weakSignal) {
    // The other wifi keys are kept; if wifi is absent or no object, a new one with just these two
    // is made. The pair fits the formula in defaultInfo: 22 / 2 - 100 = -89.
    json::object wifi;
    if (const auto* w = info.if_contains("wifi"); w && w->is_object()) wifi = w->as_object();
    wifi["signal"] = 22;
    wifi["rssi"] = -89;
    info["wifi"] = std::move(wifi);
  }
  return info;
}

// Moving `bootMs` is enough to restart the uptime, since infoNow derives it. The heap rises above
// 176432, the highest default.
void restart(Controller& c) {
  c.bootMs = monoMillis();
  if (auto* heap = c.info.if_contains("freeheap"); heap && heap->is_int64()) *heap = 182000;
}

// A bare "desk" becomes "desk.local"; a name that already has a dot is kept whole.
static std::string hostFor(std::string text) {
  if (text.find('.') == std::string::npos) text += ".local";
  return text;
}

// Returns an empty string on success, else the error text. Keys are applied in the object's order,
// and those before a failing one stay applied. It has no access to the address index, so a caller
// that changes "ip" must see to `Sim::index` itself.
std::string configure(Controller& c, const json::object& o) {
  try {
    for (const auto& [key, value] : o) {
      if (key == "kind") {
        c.kind = std::string(value.as_string());
        if (c.kind != "tavorinex" && c.kind != "wled") return "kind must be tavorinex or wled";
      } else if (key == "instance") {
        c.instance = std::string(value.as_string());
      } else if (key == "host") {
        c.host = hostFor(std::string(value.as_string()));
      } else if (key == "ip") {
        auto ip = parseIP(std::string(value.as_string()));
        if (!ip) return "bad ip";
        c.ip = *ip;
      } else if (key == "port") {
        c.port = static_cast<uint16_t>(value.to_number<int64_t>());
      } else if (key == "txt") {
        c.txt.clear();
        for (const auto& s : value.as_array()) c.txt.emplace_back(s.as_string());
      } else if (key == "info") {
        // Merges into the stored info instead of replacing it: null removes a key, and keys not
        // named stay.
        for (const auto& [k, v] : value.as_object()) {
          if (v.is_null()) {
            c.info.erase(k);
          } else {
            c.info[k] = v;
          }
          // Moves the boot time back so that infoNow counts on from here: an uptime of 3600 puts
          // `bootMs` 3,600,000 ms before now.
          if (k == "uptime" && v.is_int64()) c.bootMs = monoMillis() - v.as_int64() * 1000;
        }
      } else if (key == "info_raw") {
        if (value.is_null()) {
          c.infoRaw.reset();
        } else {
          c.infoRaw = std::string(value.as_string());
        }
      } else if (key == "http") {
        c.http = value.as_bool();
      } else if (key == "http_status") {
        c.httpStatus = static_cast<unsigned>(value.to_number<int64_t>());
      } else if (key == "http_delay_ms") {
        c.httpDelayMs = static_cast<unsigned>(value.to_number<int64_t>());
      } else if (key == "delay") {
        const auto& a = value.as_array();
        // `at` throws when the array has fewer than two elements. A maximum below the minimum is
        // raised to it, so [80, 20] becomes 80 to 80.
        c.delayMin = static_cast<unsigned>(a.at(0).to_number<int64_t>());
        c.delayMax = static_cast<unsigned>(a.at(1).to_number<int64_t>());
        if (c.delayMax < c.delayMin) c.delayMax = c.delayMin;
      } else if (key == "drop") {
        // to_number converts an integer as well, so 1 is taken as 1.0.
        c.drop = value.to_number<double>();
      } else if (key == "drop_first") {
        c.dropFirst = static_cast<unsigned>(value.to_number<int64_t>());
      } else if (key == "ptr_extras") {
        c.ptrExtras = value.as_bool();
      } else if (key == "a_extras") {
        c.aExtras = value.as_bool();
      } else if (key == "split") {
        c.split = value.as_bool();
      } else if (key == "reply") {
        const std::string m(value.as_string());
        if (m == "auto") {
          c.reply = ReplyMode::automatic;
        } else if (m == "unicast") {
          c.reply = ReplyMode::unicast;
        } else if (m == "multicast") {
          c.reply = ReplyMode::multicast;
        } else {
          return "reply must be auto, unicast or multicast";
        }
      } else if (key == "silent") {
        c.silent = value.as_bool();
      } else if (key == "broadcast") {
        c.broadcast = value.as_bool();
      } else if (key == "broadcast_legacy") {
        c.broadcastLegacy = value.as_bool();
      } else if (key == "nodes") {
        c.nodes = value.as_array();
      } else if (key == "nodes_raw") {
        if (value.is_null()) {
          c.nodesRaw.reset();
        } else {
          c.nodesRaw = std::string(value.as_string());
        }
      } else if (key == "weak_signal") {
        c.weakSignal = value.as_bool();
      } else if (key == "ttl") {
        c.ttl = static_cast<uint32_t>(value.to_number<int64_t>());
      } else {
        return "unknown key " + std::string(key);
      }
    }
  } catch (const std::exception& e) {
    // The Boost.JSON accessors throw on a value of the wrong type, which ends up here as the
    // reply's text.
    return e.what();
  }
  return {};
}

}  // namespace sim
