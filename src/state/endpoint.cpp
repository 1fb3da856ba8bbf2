// How an IPv4 endpoint is written: one rule for every list, URL and Host.
#include "state/state.h"

namespace tf {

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
