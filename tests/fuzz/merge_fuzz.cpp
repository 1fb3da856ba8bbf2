// libFuzzer target: parsed datagrams merged into a fresh state. The input is
// split into datagrams at each "TFDG", so records can meet across datagrams.
// A merge that reports no change must leave the device list's JSON as it was.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/state.h"

namespace {

// The merge keeps every device whose host has an address at that address.
void checkTables(const tf::Record& r) {
  for (const auto& [id, d] : r.devices) {
    if (id != d->ID || (d->Service != "wled" && d->Service != "tavorinex")) std::abort();
    if (d->Online != (d->LastSeen != 0)) std::abort();
    if (d->Host.empty()) continue;
    const auto host = r.hosts.find(d->Host);
    if (host != r.hosts.end() && host->second != d->IP) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view separator = "TFDG";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tf::State st;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = std::min(input.find(separator, start), input.size());
    const auto piece = input.substr(start, end - start);
    const tf::ParseResult parsed =
        tf::parseMessage({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
    if (!parsed.records.empty()) {
      // A merge that reports nothing shown must leave the device list as it was.
      const std::string before =
          st.read([](const tf::Record& r) { return tf::deviceListJson(tf::copyList(r)); });
      const bool shown = st.handle(parsed.records);
      const std::string after =
          st.read([](const tf::Record& r) { return tf::deviceListJson(tf::copyList(r)); });
      if (!shown && before != after) std::abort();
    }
    st.read(checkTables);
    start = end + separator.size();
  }
  return 0;
}
