// libFuzzer target: the response parser and the name reader on arbitrary bytes.
#include <cstdlib>

#include "mdns/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> message(data, size);
  const tf::ParseResult parsed = tf::parseMessage(message);
  // Every record needs at least 11 bytes of the message.
  if (parsed.records.size() > size / 11) std::abort();

  // Names read from the first offsets, one past the end included when short,
  // and from a few more spread over the message. Every offset of a long message
  // would cost more than the parse itself and slow the fuzzer tenfold.
  for (size_t offset = 0; offset <= size && offset < 64 + size; offset += offset < 64 ? 1 : 61) {
    const tf::NameResult name = tf::readName(message, offset);
    if (name.error != tf::ParseError::none ? (!name.name.empty() || name.next != 0)
                                           : (name.next <= offset || name.next > size)) {
      std::abort();
    }
  }
  return 0;
}
