// The interfaces the program uses, whatever the system lists them with.
#include "platform/platform.h"

namespace tf {

std::vector<InterfaceAddress> usableInterfaces() {
  std::vector<InterfaceAddress> out;
  for (auto& a : listInterfaces()) {
    const bool linkLocal = a.ip[0] == 169 && a.ip[1] == 254;
    if (a.up && !a.loopback && a.multicast && !linkLocal) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace tf
