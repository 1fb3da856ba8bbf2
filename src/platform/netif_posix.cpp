// Interface listing through getifaddrs and the IPv4 multicast socket options;
// the same calls on Linux and macOS.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/platform.h"

namespace tf {

namespace {

// The IPv4 form of an interface address: 4-byte or IPv4-mapped.
std::optional<IPv4> ipv4Of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPv4 ip{};
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::memcpy(ip.data(), &sin.sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    const uint8_t* b = sin6.sin6_addr.s6_addr;
    static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mappedPrefix, sizeof mappedPrefix) != 0) return std::nullopt;
    std::memcpy(ip.data(), b + 12, 4);
    return ip;
  }
  return std::nullopt;
}

// The number of leading one bits of an IPv4 netmask (a mask with holes
// counts up to its first zero bit). The mask of an IPv4-mapped address is
// its last 32 bits. No mask: the address alone.
uint8_t prefixOf(const sockaddr* mask) {
  IPv4 bits{255, 255, 255, 255};
  if (mask != nullptr && mask->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, mask, sizeof sin6);
    std::memcpy(bits.data(), sin6.sin6_addr.s6_addr + 12, 4);
  } else if (mask != nullptr) {
    // BSD systems may leave the family unset and the trailing zero bytes
    // out (sa_len tells how many there are).
    sockaddr_in sin{};
#if defined(__APPLE__) || defined(__FreeBSD__)
    std::memcpy(&sin, mask, std::min<size_t>(mask->sa_len, sizeof sin));
#else
    std::memcpy(&sin, mask, sizeof sin);
#endif
    std::memcpy(bits.data(), &sin.sin_addr, 4);
  }
  uint8_t n = 0;
  for (const uint8_t byte : bits) {
    for (int bit = 7; bit >= 0; --bit) {
      if (((byte >> bit) & 1U) == 0) return n;
      ++n;
    }
  }
  return n;
}

struct IfaddrsList {
  ifaddrs* head = nullptr;
  IfaddrsList() {
    if (getifaddrs(&head) != 0) head = nullptr;
  }
  ~IfaddrsList() {
    if (head != nullptr) freeifaddrs(head);
  }
  IfaddrsList(const IfaddrsList&) = delete;
  IfaddrsList& operator=(const IfaddrsList&) = delete;
};

}  // namespace

std::vector<InterfaceAddress> listInterfaces() {
  std::vector<InterfaceAddress> out;
  IfaddrsList list;
  // getifaddrs gives one entry per address; interfaces keep the order of
  // their first entry, addresses their order within the interface.
  std::vector<std::string> names;
  for (ifaddrs* it = list.head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const std::string name = it->ifa_name;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const auto& name : names) {
    for (ifaddrs* it = list.head; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr || name != it->ifa_name) continue;
      const auto ip = ipv4Of(it->ifa_addr);
      if (!ip || it->ifa_netmask == nullptr) continue;
      const unsigned flags = it->ifa_flags;
      out.push_back({name, *ip, prefixOf(it->ifa_netmask), (flags & IFF_UP) != 0, (flags & IFF_LOOPBACK) != 0,
                     (flags & IFF_MULTICAST) != 0});
    }
  }
  return out;
}

std::error_code firstAddress(const std::string& name, IPv4& out) {
  if (if_nametoindex(name.c_str()) == 0) return {ENODEV, std::generic_category()};
  IfaddrsList list;
  if (list.head == nullptr) return {EADDRNOTAVAIL, std::generic_category()};
  for (ifaddrs* it = list.head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || name != it->ifa_name) continue;
    if (const auto ip = ipv4Of(it->ifa_addr)) {
      out = *ip;
      return {};
    }
  }
  return {EADDRNOTAVAIL, std::generic_category()};
}

void setMulticastOptions(NativeSocket fd, const IPv4& ip) {
  in_addr addr;
  std::memcpy(&addr, ip.data(), 4);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr);
  const int ttl = 255;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

std::error_code setSharedPort(NativeSocket fd) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {errno, std::generic_category()};
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code setOwnPort(NativeSocket fd) {
  // Only a socket in TIME_WAIT can share the port: POSIX lets no two
  // listeners bind one address, SO_REUSEADDR or not.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code joinGroup(NativeSocket fd, const IPv4& group, const IPv4& ip) {
  in_addr addr;
  std::memcpy(&addr, ip.data(), 4);
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) {
    return {errno, std::generic_category()};
  }
  // A one-byte value, as the BSD interface defines it; Linux takes it too.
  const unsigned char loop = 0;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return {errno, std::generic_category()};
  }
  ip_mreq mreq;
  std::memcpy(&mreq.imr_multiaddr, group.data(), 4);
  mreq.imr_interface = addr;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

void ignoreIcmpErrors(NativeSocket /*fd*/) {}

Received receiveDatagram(NativeSocket fd, std::span<uint8_t> buffer) {
  Received out;
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  // Without MSG_TRUNC a longer datagram is cut to the buffer's size.
  const ssize_t n =
      recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
  if (n < 0) {
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
        out.outcome = Receive::none;
        break;
      case ECONNREFUSED:
      case ECONNRESET:
      case ENETRESET:
        out.outcome = Receive::skipped;
        break;
      default:
        out.outcome = Receive::failed;
    }
    return out;
  }
  out.outcome = Receive::datagram;
  out.size = static_cast<size_t>(n);
  if (from.sin_family == AF_INET) {
    std::memcpy(out.from.data(), &from.sin_addr, 4);
    out.port = ntohs(from.sin_port);
  }
  return out;
}

}  // namespace tf
