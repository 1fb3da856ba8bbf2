// The network report: counts per interface since start-up, the diagnosis
// made from them at the end of each cycle, and its JSON form.
#include <algorithm>

#include "state/state.h"

namespace tf {

namespace {

// Interfaces seen once and gone keep their counts in case they come back;
// past this many the oldest are dropped.
constexpr size_t maxEarlier = 64;

// Name and address together identify an interface, so an adapter that gets a new address starts a
// new entry with its own counts.
bool sameKey(const InterfaceReport& r, std::string_view name, uint32_t ip) {
  return r.ip == ip && r.name == name;
}

// The pointer is into the vector, so it must not be kept across anything that adds or removes
// entries.
InterfaceReport* find(std::vector<InterfaceReport>& list, std::string_view name, uint32_t ip) {
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const InterfaceReport& r) { return sameKey(r, name, ip); });
  return it == list.end() ? nullptr : &*it;
}

void appendCount(std::string& out, std::string_view key, uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

// Rebuilds the current list in the order given, taking over the counts of each interface seen
// before, whether current or earlier. What then remains of the old list has gone and moves to
// `earlier`.
void beginNetworkCycle(NetworkReport& n, std::span<const InterfaceKey> interfaces) {
  std::vector<InterfaceReport> now;
  now.reserve(interfaces.size());
  for (const auto& key : interfaces) {
    // Listed twice by the system: one entry.
    if (find(now, key.name, key.ip) != nullptr) continue;
    InterfaceReport entry;
    for (auto* list : {&n.interfaces, &n.earlier}) {
      const auto it = std::find_if(list->begin(), list->end(),
                                   [&](const InterfaceReport& r) { return sameKey(r, key.name, key.ip); });
      if (it != list->end()) {
        entry = std::move(*it);
        // Needed as well as the move: anything left in n.interfaces is taken below for an
        // interface that has gone.
        list->erase(it);
        break;
      }
    }
    entry.name = key.name;
    entry.ip = key.ip;
    entry.prefix = key.prefix;
    // Only the cycle's own counts restart; sent, heard and answers go on adding up.
    entry.cycleSent = 0;
    entry.cycleFailed = 0;
    now.push_back(std::move(entry));
  }
  for (auto& gone : n.interfaces) n.earlier.push_back(std::move(gone));
  if (n.earlier.size() > maxEarlier) {
    // New arrivals are appended, so the oldest are at the front: with 70 entries the first 6 go.
    n.earlier.erase(n.earlier.begin(), n.earlier.end() - static_cast<std::ptrdiff_t>(maxEarlier));
  }
  n.interfaces = std::move(now);
}

void addTally(NetworkReport& n, const InterfaceTally& tally) {
  InterfaceReport* r = find(n.interfaces, tally.name, tally.ip);
  // A tally can name an interface that has since left the current list; its counts are kept there.
  // One found in neither list is dropped.
  if (r == nullptr) r = find(n.earlier, tally.name, tally.ip);
  if (r == nullptr) return;
  r->sent += tally.sent;
  r->cycleSent += tally.sent;
  r->cycleFailed += tally.failed;
  // Without a value the previous error text stays as it is.
  if (tally.lastSend) r->sendError = *tally.lastSend;
  r->heard += tally.heard;
  r->answers += tally.answers;
}

// The first matching cause wins, so the order of the checks matters. The empty list must be
// handled before all_of, which is true for no elements and would report "blocked".
NetworkCause decideCause(const NetworkReport& n, bool devicesListed) {
  if (n.cycles == 0) return NetworkCause::none;
  if (n.interfaces.empty()) return NetworkCause::nointerface;
  const auto& ifs = n.interfaces;
  if (std::all_of(ifs.begin(), ifs.end(),
                  [](const InterfaceReport& r) { return r.cycleSent == 0 && r.cycleFailed > 0; })) {
    return NetworkCause::blocked;
  }
  // Totals since start-up, but only of the current interfaces; those in `earlier` do not count.
  uint64_t sent = 0;
  uint64_t heard = 0;
  uint64_t answers = 0;
  for (const auto& r : ifs) {
    sent += r.sent;
    heard += r.heard;
    answers += r.answers;
  }
  // Waits for a second cycle: with packets sent and nothing heard, cycle 1 gives none and cycle 2
  // gives silent.
  if (n.cycles >= 2 && sent > 0 && heard == 0) return NetworkCause::silent;
  if (heard > 0 && answers == 0 && !devicesListed) return NetworkCause::noanswer;
  return NetworkCause::none;
}

void endNetworkCycle(NetworkReport& n, bool devicesListed) {
  // Counted before the decision, because decideCause returns none at zero cycles and compares the
  // count with 2.
  ++n.cycles;
  n.cause = decideCause(n, devicesListed);
}

std::string_view causeName(NetworkCause cause) {
  switch (cause) {
    case NetworkCause::nointerface:
      return "nointerface";
    case NetworkCause::blocked:
      return "blocked";
    case NetworkCause::silent:
      return "silent";
    case NetworkCause::noanswer:
      return "noanswer";
    case NetworkCause::none:
      break;
  }
  return "none";
}

std::string networkJson(const Record& r) {
  std::string out = "{\"interfaces\":[";
  bool first = true;
  for (const auto& i : r.network.interfaces) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"name\":";
    appendJsonString(out, i.name);
    // Only digits and dots, so it needs no escaping, unlike the interface name.
    out += ",\"address\":\"" + dottedText(i.ip) + "\"";
    // appendCount writes a leading comma, so it can only follow another member of the same object.
    appendCount(out, "prefix", i.prefix);
    appendCount(out, "sent", i.sent);
    out += ",\"sendError\":";
    appendJsonString(out, i.sendError);
    appendCount(out, "heard", i.heard);
    appendCount(out, "answers", i.answers);
    out.push_back('}');
  }
  out += "],\"broadcasts\":{\"listening\":";
  out += r.broadcasts.listening ? "true" : "false";
  out += ",\"error\":";
  appendJsonString(out, r.broadcasts.error);
  appendCount(out, "heard", r.broadcasts.heard);
  out += "}";
  appendCount(out, "cycles", r.network.cycles);
  out += ",\"cause\":\"";
  out += causeName(r.network.cause);
  out += "\"}\n";
  return out;
}

}  // namespace tf
