// The fuzz targets that open sockets run in a network namespace of their own
// with only its loopback up: whatever a fault makes the program send reaches
// nothing outside the process.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// Enters the namespace and brings its loopback up; ends the process with 77
// (a skipped test) where that is not allowed.
inline void enterOwnNetwork(const char* target) {
  if (unshare(CLONE_NEWNET) != 0) {
    (void)std::fprintf(stderr, "%s: needs root for a network namespace of its own: %s\n", target,
                       std::strerror(errno));
    std::exit(77);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  close(fd);
}

}  // namespace fuzz
