// libFuzzer target: what other hosts send about controllers, the broadcast
// datagram and a controller's list of the others. Aborts when a datagram is
// used that does not start with 255, 1, is shorter than 40 bytes or names
// another address than its sender, or when a list leads anywhere but to a
// private address, more than 256 of them, or one twice.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "addresses/addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // The sender is the address the datagram names, when it has one, so that
  // the rest of it is reached.
  tf::IPv4 sender{10, 0, 0, 1};
  if (size >= 6) std::copy(data + 2, data + 6, sender.begin());
  if (const auto node = tf::parseNodeBroadcast(bytes, sender)) {
    if (size < 40 || data[0] != 255 || data[1] != 1) std::abort();
    const uint32_t named =
        uint32_t{data[2]} << 24 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
    if (node->ip != named || node->name.size() > 32 || node->build.has_value() != (size >= 44)) std::abort();
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<uint32_t> found = tf::decodeNodeList(text);
  if (found.size() > 256) std::abort();
  for (size_t i = 0; i < found.size(); ++i) {
    if (!tf::privateAddress(found[i])) std::abort();
    if (std::find(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(i), found[i]) !=
        found.begin() + static_cast<std::ptrdiff_t>(i))
      std::abort();
  }
  return 0;
}
