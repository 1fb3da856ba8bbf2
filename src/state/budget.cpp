// The budget of text kept from peers: one total, and a share per address.
#include <algorithm>

#include "state/state.h"

namespace tf {

namespace {

size_t& part(Device& d, KeptKind kind) { return kind == KeptKind::info ? d.kept.info : d.kept.txt; }
size_t part(const Device& d, KeptKind kind) { return kind == KeptKind::info ? d.kept.info : d.kept.txt; }

}  // namespace

size_t keptTextRoom(const Record& r, const Device& d, KeptKind kind) {
  const size_t mine = part(d, kind);
  const size_t other = d.kept.info + d.kept.txt - mine;
  const size_t total = r.kept.total - std::min(r.kept.total, mine);
  size_t atAddress = 0;
  if (const auto it = r.kept.byAddress.find(d.IP); it != r.kept.byAddress.end()) atAddress = it->second;
  // Its own charge is counted there only when it is already under this IP;
  // otherwise its other text moves there along with the new one.
  if (d.kept.address == d.IP) atAddress -= std::min(atAddress, d.kept.info + d.kept.txt);
  const size_t used = atAddress + other;
  const size_t byTotal = keptTextBudget - std::min(keptTextBudget, total);
  const size_t byShare = keptTextShare - std::min(keptTextShare, used);
  return std::min(byTotal, byShare);
}

void chargeKeptText(Record& r, Device& d, KeptKind kind, size_t bytes) {
  const size_t before = d.kept.info + d.kept.txt;
  if (before > 0) {
    r.kept.total -= std::min(r.kept.total, before);
    if (const auto it = r.kept.byAddress.find(d.kept.address); it != r.kept.byAddress.end()) {
      it->second -= std::min(it->second, before);
      if (it->second == 0) r.kept.byAddress.erase(it);
    }
  }
  part(d, kind) = bytes;
  d.kept.address = d.IP;
  const size_t after = d.kept.info + d.kept.txt;
  if (after > 0) {
    r.kept.total += after;
    r.kept.byAddress[d.IP] += after;
  }
}

}  // namespace tf
