// libFuzzer target: the info document decoder. The first byte chooses the
// piece size; the input is decoded whole and in pieces, and both results
// must agree and hold only valid UTF-8.
#include <cstdlib>
#include <string_view>

#include "checks.h"
#include "info/info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = tf::decodeInfo(body);
  tf::InfoDecoder decoder;
  tf::DecodeStatus status = tf::DecodeStatus::more;
  for (size_t i = 0; i < body.size(); i += step) {
    const tf::DecodeStatus next = tf::feedInfo(decoder, body.substr(i, step));
    // Once decided, the status never changes.
    if (status != tf::DecodeStatus::more && next != status) std::abort();
    status = next;
  }
  const auto pieces = tf::infoResult(decoder);
  if (whole != pieces) std::abort();
  if (pieces.has_value() != (status == tf::DecodeStatus::done)) std::abort();
  if (whole) fuzz::checkReplyText(*whole);
  return 0;
}
