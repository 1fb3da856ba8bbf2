// Devices for the tests of the device list and its routes.
#pragma once

#include <string>
#include <utility>

#include "state/state.h"

namespace tf::test {

// A device with only what the list's order reads.
inline Device dev(std::string name, std::string service, bool online) {
  Device d;
  d.Name = std::move(name);
  d.Service = std::move(service);
  d.Online = online;
  return d;
}

}  // namespace tf::test
