// The remembered list: this folder's part of the shared record, and what the
// device list shows of it.
#include <algorithm>
#include <unordered_set>

#include "addresses/addresses.h"

namespace tf {

namespace {

// Controllers added by address that have answered, each unless mDNS lists a
// device at the same address and port: one card per controller.
void appendShown(const AddressBook& book, std::vector<Device>& out) {
  if (book.remembered.empty()) return;
  std::unordered_set<std::string> seen;
  for (const Device& d : out) {
    if (!d.IP.empty()) seen.insert(hostPortText(d.IP, d.Port));
  }
  for (const Remembered& m : book.remembered) {
    if (m.lastAnswer == 0 || seen.count(hostPortText(m.device.IP, m.device.Port)) > 0) continue;
    out.push_back(m.device);
  }
}

}  // namespace

AddressBook& addressBook(Record& r) {
  if (!r.byAddress.book) {
    r.byAddress.book = std::make_shared<AddressBook>();
    r.byAddress.appendShown = appendShown;
  }
  return *r.byAddress.book;
}

const AddressBook* findAddressBook(const Record& r) { return r.byAddress.book.get(); }

size_t countFrom(const AddressBook& book, Source source) {
  return static_cast<size_t>(std::count_if(book.remembered.begin(), book.remembered.end(),
                                           [&](const Remembered& m) { return m.source == source; }));
}

std::string_view sourceName(Source source) {
  switch (source) {
    case Source::broadcast:
      return "broadcast";
    case Source::list:
      return "list";
    case Source::address:
      break;
  }
  return "address";
}

Remembered* remember(Record& r, const Endpoint& at) {
  const std::string text = endpointText(at);
  AddressBook& book = addressBook(r);
  Remembered* found = findRemembered(r, text);
  if (found != nullptr && found->source == Source::address) return found;
  if (countFrom(book, Source::address) >= maxRemembered) return nullptr;
  if (found != nullptr) {
    // Learnt first, the user's now: kept and saved as any other.
    found->source = Source::address;
    found->via.clear();
    return found;
  }
  Remembered& m = book.remembered.emplace_back();
  m.at = at;
  m.text = text;
  // As an mDNS device starts from its instance name, this one starts from
  // its address; its own info document fills in the rest.
  Device& d = m.device;
  d.ID = text;
  d.Instance = text;
  d.Name = text;
  d.Service = "wled";
  d.IP = dottedText(at.ip);
  d.Port = at.port;
  return &m;
}

Remembered* findRemembered(Record& r, std::string_view text) {
  if (!r.byAddress.book) return nullptr;
  for (auto& m : r.byAddress.book->remembered) {
    if (m.text == text) return &m;
  }
  return nullptr;
}

const Remembered* findRemembered(const Record& r, std::string_view text) {
  if (!r.byAddress.book) return nullptr;
  for (const auto& m : r.byAddress.book->remembered) {
    if (m.text == text) return &m;
  }
  return nullptr;
}

bool forgetRemembered(Record& r, std::string_view text) {
  if (!r.byAddress.book) return false;
  auto& remembered = r.byAddress.book->remembered;
  const auto it =
      std::find_if(remembered.begin(), remembered.end(), [&](const Remembered& m) { return m.text == text; });
  if (it == remembered.end()) return false;
  remembered.erase(it);
  return true;
}

std::string addressListJson(const Record& r, std::span<const std::string> suggest) {
  static const AddressBook none;
  const AddressBook& book = r.byAddress.book ? *r.byAddress.book : none;
  std::string out = "{\"addresses\":[";
  bool first = true;
  for (const Remembered& m : book.remembered) {
    if (m.source != Source::address) continue;
    if (!first) out.push_back(',');
    first = false;
    out += "{\"address\":";
    appendJsonString(out, m.text);
    out += ",\"lastAnswer\":" + std::to_string(m.lastAnswer) + "}";
  }
  out += "],\"sweeping\":";
  out += book.sweeping ? "true" : "false";
  out += ",\"suggest\":[";
  for (size_t i = 0; i < suggest.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, suggest[i]);
  }
  out += "]}\n";
  return out;
}

std::vector<std::string> suggestedNetworks(std::span<const InterfaceAddress> interfaces) {
  constexpr unsigned widest = 22;  // the widest prefix a request may name
  std::vector<std::string> out;
  for (const InterfaceAddress& a : interfaces) {
    if (a.ip[0] == 169 && a.ip[1] == 254) continue;
    const uint32_t ip = uint32_t{a.ip[0]} << 24 | uint32_t{a.ip[1]} << 16 | uint32_t{a.ip[2]} << 8 | a.ip[3];
    const unsigned bits = a.prefix >= widest ? std::min<unsigned>(a.prefix, 32) : 24;
    const uint32_t mask = bits == 32 ? ~uint32_t{0} : ~(~uint32_t{0} >> bits);
    std::string text = dottedText(ip & mask) + "/" + std::to_string(bits);
    // Offered only when the search would be taken as it is.
    if (!parseAddressRequest(text).error.empty()) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tf
