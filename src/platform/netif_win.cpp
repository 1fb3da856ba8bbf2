// Interface listing through GetAdaptersAddresses and the IPv4 multicast
// socket options, on Windows. Needs ws2_32 and iphlpapi.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#include <mswsock.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/platform.h"

namespace tf {

namespace {

// Known to Windows since Vista, missing from mingw-w64's headers.
constexpr DWORD udpNetReset = _WSAIOW(IOC_VENDOR, 15);

std::error_code socketError() { return {WSAGetLastError(), std::system_category()}; }

// An adapter's friendly name ("Ethernet", "Wi-Fi"...) in UTF-8.
std::string utf8(const wchar_t* wide) {
  if (wide == nullptr || wide[0] == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

std::optional<IPv4> ipv4Of(const SOCKET_ADDRESS& address) {
  if (address.lpSockaddr == nullptr || address.lpSockaddr->sa_family != AF_INET ||
      address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in)))
    return std::nullopt;
  sockaddr_in sin;
  std::memcpy(&sin, address.lpSockaddr, sizeof sin);
  IPv4 ip{};
  std::memcpy(ip.data(), &sin.sin_addr, 4);
  return ip;
}

// The system's list of IPv4 adapters, or null. The list grows between the
// size query and the call when an adapter appears: asked again then.
std::unique_ptr<unsigned char[]> adapterList() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto buffer = std::make_unique<unsigned char[]>(size);
    const ULONG result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (result == ERROR_SUCCESS) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

const IP_ADAPTER_ADDRESSES* first(const std::unique_ptr<unsigned char[]>& list) {
  return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.get());
}

}  // namespace

std::vector<InterfaceAddress> listInterfaces() {
  std::vector<InterfaceAddress> out;
  const auto list = adapterList();
  for (auto* a = first(list); a != nullptr; a = a->Next) {
    const std::string name = utf8(a->FriendlyName);
    if (name.empty()) continue;
    const bool up = a->OperStatus == IfOperStatusUp;
    const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    const bool multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const auto ip = ipv4Of(u->Address);
      if (!ip) continue;
      const uint8_t prefix = u->OnLinkPrefixLength <= 32 ? u->OnLinkPrefixLength : 32;
      out.push_back({name, *ip, prefix, up, loopback, multicast});
    }
  }
  return out;
}

std::error_code firstAddress(const std::string& name, IPv4& out) {
  const auto list = adapterList();
  if (!list) return std::make_error_code(std::errc::address_not_available);
  for (auto* a = first(list); a != nullptr; a = a->Next) {
    if (utf8(a->FriendlyName) != name) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (const auto ip = ipv4Of(u->Address)) {
        out = *ip;
        return {};
      }
    }
    return std::make_error_code(std::errc::address_not_available);
  }
  return std::make_error_code(std::errc::no_such_device);
}

void setMulticastOptions(NativeSocket fd, const IPv4& ip) {
  in_addr addr;
  std::memcpy(&addr, ip.data(), 4);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&addr), sizeof addr);
  const DWORD ttl = 255;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
}

std::error_code setSharedPort(NativeSocket fd) {
  // Windows has no SO_REUSEPORT; SO_REUSEADDR lets UDP sockets share a port
  // with the system's own mDNS responder and others that ask for it.
  const BOOL on = TRUE;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return socketError();
  return {};
}

std::error_code setOwnPort(NativeSocket fd) {
  // SO_REUSEADDR here would let another program bind the same port and take
  // connections meant for this one. A port left in TIME_WAIT by an earlier
  // instance does not stop an exclusive bind on Windows.
  const BOOL on = TRUE;
  if (setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return socketError();
  return {};
}

std::error_code joinGroup(NativeSocket fd, const IPv4& group, const IPv4& ip) {
  in_addr addr;
  std::memcpy(&addr, ip.data(), 4);
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&addr), sizeof addr) != 0)
    return socketError();
  // IP_MULTICAST_LOOP keeps its default: Windows applies it on the
  // receiving side, so turned off it would drop what a controller emulator
  // on this computer sends. Queries heard so are dropped by the parser.
  ip_mreq mreq;
  std::memcpy(&mreq.imr_multiaddr, group.data(), 4);
  mreq.imr_interface = addr;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq), sizeof mreq) != 0)
    return socketError();
  return {};
}

void ignoreIcmpErrors(NativeSocket fd) {
  // Otherwise one "port unreachable", forged or not, makes the next receive
  // fail with WSAECONNRESET (WSAENETRESET for "TTL expired").
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(fd, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  WSAIoctl(fd, udpNetReset, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

Received receiveDatagram(NativeSocket fd, std::span<uint8_t> buffer) {
  Received out;
  sockaddr_in from{};
  int fromSize = sizeof from;
  const int size = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
  int n = recvfrom(fd, reinterpret_cast<char*>(buffer.data()), size, 0, reinterpret_cast<sockaddr*>(&from),
                   &fromSize);
  if (n == SOCKET_ERROR) {
    switch (WSAGetLastError()) {
      case WSAEMSGSIZE:
        // The datagram was longer than the buffer, which holds its start:
        // used as POSIX systems use it.
        n = size;
        break;
      case WSAEWOULDBLOCK:
      case WSAEINTR:
        out.outcome = Receive::none;
        return out;
      case WSAECONNRESET:
      case WSAECONNREFUSED:
      case WSAENETRESET:
        out.outcome = Receive::skipped;
        return out;
      default:
        out.outcome = Receive::failed;
        return out;
    }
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
