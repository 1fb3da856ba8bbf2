// libFuzzer target: the address a user types and the remembered-address
// file. Aborts when an accepted request breaks its contract (a range of more
// than 1024 addresses, a refused block inside it, a listed text that does
// not read back as itself) or a file read gives what its text cannot hold.
#include <cstdlib>
#include <string_view>

#include "addresses/addresses.h"

namespace {

bool refusedAddress(uint32_t ip) {
  const uint32_t top = ip >> 24;
  return top == 0 || top == 127 || top >= 224;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const tf::AddressRequest r = tf::parseAddressRequest(text);
  if (r.error.empty()) {
    if (size > 256 || r.last < r.first || r.last - r.first >= 1024) std::abort();
    if (refusedAddress(r.first) || refusedAddress(r.last)) std::abort();
    if (!r.sweep && (r.first != r.last || r.port == 0)) std::abort();
    if (r.sweep && r.port != 80) std::abort();
    if (!r.sweep) {
      const std::string listed = tf::endpointText({r.first, r.port});
      const tf::AddressRequest again = tf::parseAddressRequest(listed);
      if (!again.error.empty() || again.sweep || again.first != r.first || again.port != r.port) std::abort();
    }
  } else if (r.error.find('\n') != std::string::npos) {
    std::abort();
  }

  if (const auto list = tf::parseAddressFile(text)) {
    if (list->size() > tf::maxRemembered) std::abort();
    for (const auto& at : *list) {
      if (refusedAddress(at.ip) || at.port == 0) std::abort();
    }
    if (tf::parseAddressFile(tf::addressFileText(*list)) != list) std::abort();
  }
  return 0;
}
