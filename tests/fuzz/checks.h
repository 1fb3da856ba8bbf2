// What every decoded info reply must satisfy, however hostile its bytes.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "info/info.h"
#include "text/text.h"

namespace fuzz {

// Aborts when a text member of `reply` is not valid UTF-8: the page and the
// JSON writer count on it.
inline void checkReplyText(const tf::infoReply& reply) {
  const auto& f = reply.Fleet;
  const std::string none;
  for (const std::string* s :
       {&reply.Name, &reply.Ver, &reply.MAC, &reply.Product, &reply.Brand, f.BSSID ? &*f.BSSID : &none,
        f.Arch ? &*f.Arch : &none, f.Release ? &*f.Release : &none}) {
    std::string_view text = *s;
    while (!text.empty()) {
      const tf::Rune r = tf::decodeRune(text);
      if (!r.valid) std::abort();
      text.remove_prefix(r.size);
    }
  }
}

}  // namespace fuzz
