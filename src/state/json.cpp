// The device list as "/api/devices" shows it: its order and its JSON form.
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <numeric>

#include "state/state.h"
#include "text/text.h"

namespace tf {

namespace {

// Bytes that end a run of text copied unchanged: controls, '"', '\\', the
// HTML characters, and every non-ASCII byte (checked as UTF-8 separately).
constexpr std::array<bool, 256> stopsRun = [] {
  // Filled at compile time and indexed by byte value, so the copying loop needs one lookup per
  // byte.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

}  // namespace

// Appends `text` as a quoted JSON string, alternating between runs copied whole and single
// characters that need care. Invalid UTF-8 is replaced rather than passed on, so the output stays
// well formed whatever bytes a peer sent.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto unicodeEscape = [&](unsigned code) {
    const char esc[6] = {
        '\\', 'u', hex[(code >> 12) & 0xF], hex[(code >> 8) & 0xF], hex[(code >> 4) & 0xF], hex[code & 0xF]};
    // The array has no terminating zero, so the length must be given.
    out.append(esc, sizeof esc);
  };
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no escaping in one append.
    size_t run = i;
    while (run < text.size() && !stopsRun[static_cast<uint8_t>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    // The run may have reached the end; without this check text[i] below would read past it.
    if (i == text.size()) break;

    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const Rune r = decodeRune(text.substr(i));
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        unicodeEscape(static_cast<unsigned>(r.value));
      } else {
        out.append(text.substr(i, r.size));
      }
      // Steps over the whole sequence, valid or not. The loop advances only if decodeRune reports
      // a size above zero.
      i += r.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        unicodeEscape(c);
        break;  // other controls, '<', '>', '&'
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and to_chars
// cannot run out of room.
void appendInt(std::string& out, int64_t value) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), res.ptr);
}

// The key is copied without escaping, so it must be a literal that needs none.
void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out += "\":";
}

}  // namespace

// Writes one complete object. Each member except the last brings its own trailing comma, so a
// member added after "lastSeen" needs a comma before it.
void appendDeviceJson(std::string& out, const Device& d) {
  const auto text = [&](std::string_view key, const std::string& value, bool comma = true) {
    appendKey(out, key);
    appendJsonString(out, value);
    if (comma) out.push_back(',');
  };
  out.push_back('{');
  text("id", d.ID);
  text("instance", d.Instance);
  text("name", d.Name);
  text("service", d.Service);
  text("host", d.Host);
  text("ip", d.IP);
  appendKey(out, "port");
  appendInt(out, d.Port);
  out.push_back(',');
  appendKey(out, "txt");
  // A device without TXT strings held shows null, which a reader can tell from an empty array.
  if (d.TXT) {
    out.push_back('[');
    for (size_t i = 0; i < d.TXT->size(); ++i) {
      if (i > 0) out.push_back(',');
      appendJsonString(out, (*d.TXT)[i]);
    }
    out += "],";
  } else {
    out += "null,";
  }
  text("version", d.Version);
  text("mac", d.MAC);
  appendKey(out, "leds");
  appendInt(out, d.LEDs);
  out.push_back(',');
  text("product", d.Product);
  appendKey(out, "online");
  out += d.Online ? "true," : "false,";
  appendKey(out, "lastSeen");
  appendInt(out, d.LastSeen);
  out.push_back('}');
}

// Appends further members to an object the caller has open. Each begins with a comma, so at least
// one member must already be there, and the closing brace is left to the caller. Values not known
// are left out instead of written as null.
void appendFleetDetails(std::string& out, const Device& d) {
  const Device::Fleet& f = d.fleet;
  // Zero stands for no reading so far; then nothing is appended.
  if (f.read == 0) return;
  const FleetValues& v = f.values;
  const auto number = [&](std::string_view key, const std::optional<int64_t>& value) {
    if (!value) return;
    out.push_back(',');
    appendKey(out, key);
    appendInt(out, *value);
  };
  const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    out.push_back(',');
    appendKey(out, key);
    appendJsonString(out, *value);
  };
  number("signal", v.Signal);
  number("rssi", v.RSSI);
  number("channel", v.Channel);
  text("bssid", v.BSSID);
  number("uptime", v.Uptime);
  number("read", f.read);
  number("freeHeap", v.FreeHeap);
  text("arch", v.Arch);
  text("release", v.Release);
  number("build", v.Build);
  // Three states: unset writes nothing, while a known false is still written.
  if (v.Live) out += *v.Live ? ",\"live\":true" : ",\"live\":false";
  number("fsUsed", v.FSUsed);
  number("fsTotal", v.FSTotal);
  number("restarted", f.restarted);
}

std::string bodyETag(std::string_view body) {
  // The page compares tags only with this program's own, so any hash
  // that is stable for the same bytes will do; this one is fast on
  // megabyte lists.
  const size_t h = std::hash<std::string_view>{}(body);
  static constexpr char hex[] = "0123456789abcdef";
  // Starts as all quotes and then fills the inside: with a 64-bit hash, 18 characters of which 16
  // become hex digits, leaving the first and last as the quotes an ETag needs.
  std::string tag(2 + 2 * sizeof h, '"');
  // Highest digit first: for 64 bits, i = 0 shifts by 60 and i = 15 by 0.
  for (size_t i = 0; i < 2 * sizeof h; ++i) tag[1 + i] = hex[(h >> (4 * (2 * sizeof h - 1 - i))) & 0xF];
  return tag;
}

DeviceKey deviceKey(const Device& d) { return {d.Online, d.Service, lowerCase(d.Name)}; }

// Online devices come first, then "tavorinex" before the other service, then names in order of
// their lower-cased bytes.
bool deviceLess(const DeviceKey& a, const DeviceKey& b) {
  if (a.online != b.online) return a.online;
  if (a.service == b.service) return a.name < b.name;
  // Reached only when the services differ, so at most one side is "tavorinex". This orders
  // correctly as long as there are just two services; a third would need a real ranking.
  return a.service == "tavorinex";
}

// Copies the devices themselves, not the pointers to them, so the result can be sorted and written
// out without touching the record again.
DeviceList copyList(const Record& r) {
  DeviceList list;
  list.devices.reserve(r.devices.size());
  for (const auto& entry : r.devices) list.devices.push_back(*entry.second);
  // Adds the shown entries of the address book after the table's own devices; listOrder later
  // sorts both together.
  if (r.byAddress.book && r.byAddress.appendShown) r.byAddress.appendShown(*r.byAddress.book, list.devices);
  list.scanning = r.scanning;
  list.lastScan = r.lastScan;
  list.ifaces = r.ifaces;
  return list;
}

std::vector<size_t> listOrder(const DeviceList& list) {
  // Each name lower-cased once rather than once per comparison.
  std::vector<DeviceKey> keys;
  keys.reserve(list.devices.size());
  for (const auto& d : list.devices) keys.push_back(deviceKey(d));
  // Sorts indices and not devices, so neither the list nor its keys are moved: order[0] is the
  // position in list.devices of the first device to show.
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t i, size_t j) { return deviceLess(keys[i], keys[j]); });
  return order;
}

// Finishes the object that deviceListJson opens: it starts with a comma and ends with the closing
// brace, so it must follow a complete member.
void appendListTail(std::string& out, const DeviceList& list) {
  out += ",\"interfaces\":";
  if (list.ifaces) {
    out.push_back('[');
    for (size_t i = 0; i < list.ifaces->size(); ++i) {
      if (i > 0) out.push_back(',');
      appendJsonString(out, (*list.ifaces)[i]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += ",\"lastScan\":";
  appendInt(out, list.lastScan);
  out += ",\"scanning\":";
  out += list.scanning ? "true" : "false";
  out += "}\n";
}

std::string deviceListJson(const DeviceList& list) {
  const std::vector<size_t> order = listOrder(list);
  std::string out;
  // An estimate to spare reallocations, not a limit: 10 devices reserve 4064 bytes, and longer
  // output still grows the string.
  out.reserve(64 + list.devices.size() * 400);
  out += "{\"devices\":[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendDeviceJson(out, list.devices[order[i]]);
  }
  out.push_back(']');
  appendListTail(out, list);
  return out;
}

}  // namespace tf
