// How an IPv4 endpoint is written: one rule for every list, URL and Host.
#include <algorithm>
#include <array>

#include "state/state.h"

namespace tf {

namespace {

struct Block {
  uint32_t first;
  uint32_t last;
  const char* reason;
};

// Addresses that are never a controller on the network.
constexpr std::array<Block, 4> refusedBlocks = {{
    {0x00000000, 0x00FFFFFF, "0.0.0.0/8 is not a usable address"},
    {0x7F000000, 0x7FFFFFFF, "127.0.0.0/8 is this computer's loopback, not a controller"},
    {0xE0000000, 0xEFFFFFFF, "224.0.0.0/4 holds multicast groups, not controllers"},
    {0xF0000000, 0xFFFFFFFF, "240.0.0.0/4 is reserved, not a controller address"},
}};

}  // namespace

const char* refusedBlockReason(uint32_t first, uint32_t last) {
  for (const Block& b : refusedBlocks) {
    if (first <= b.last && last >= b.first) return b.reason;
  }
  return nullptr;
}

bool refusedHostAddress(const Record& r, uint32_t ip) {
  if (refusedBlockReason(ip, ip)) return true;
  return std::find(r.ownAddresses.begin(), r.ownAddresses.end(), ip) != r.ownAddresses.end();
}

std::string dottedText(uint32_t ip) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string(ip >> shift & 0xFF);
  }
  return out;
}

std::string hostPortText(std::string_view host, uint16_t port) {
  std::string out(host);
  // HTTP's own port goes without saying.
  if (port != 80) out += ":" + std::to_string(port);
  return out;
}

std::string endpointText(const Endpoint& at) { return hostPortText(dottedText(at.ip), at.port); }

}  // namespace tf
