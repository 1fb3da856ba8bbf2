// The on-link rule, the same for every system.
#include <algorithm>

#include "platform/platform.h"

namespace tf {

bool onLink(const IPv4& from, std::span<const Subnet> subnets) {
  if (from[0] == 169 && from[1] == 254) return true;
  const auto bits = [](const IPv4& ip) {
    // The first octet goes highest, so that a prefix mask covers the leading octets.
    return uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | uint32_t{ip[3]};
  };
  const uint32_t sender = bits(from);
  return std::any_of(subnets.begin(), subnets.end(), [&](const Subnet& net) {
    // Prefix 0 is handled apart, since shifting a 32-bit value by 32 is undefined; its zero mask
    // matches every sender. Prefix 24 gives 0xFFFFFF00.
    const uint32_t mask = net.prefix == 0 ? 0 : ~uint32_t{0} << (32 - std::min<unsigned>(net.prefix, 32));
    return (sender & mask) == (bits(net.ip) & mask);
  });
}

}  // namespace tf
