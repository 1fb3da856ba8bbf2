// Discovery's own pieces, shared by its two source files: the per-interface
// sockets and the receive task. Asio stays inside the discovery folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "discovery/discovery.h"
#include "platform/platform.h"
#include "state/state.h"

namespace tf {

using udp = boost::asio::ip::udp;

// 224.0.0.251, UDP port 5353.
inline constexpr IPv4 mdnsGroup = {224, 0, 0, 251};
inline constexpr uint16_t mdnsPort = 5353;
inline constexpr size_t receiveBufferSize = 9000;

struct ifaceSock {
  std::string name;
  IPv4 ip{};
  std::optional<udp::socket> conn;  // the query socket once opened
  uint8_t prefix = 32;              // the subnet's mask length
  InterfaceTally* tally = nullptr;  // what its sockets did, for the network report
};

// What a receive task counts: datagrams heard and answers, in `tally`. Those
// sent from one of `own`, this computer's addresses, are not counted: the
// program's own questions come back that way, and nothing sent from this
// computer shows that multicast arrives from the network. Touched only on
// the task's thread.
struct ReadCounts {
  InterfaceTally* tally = nullptr;
  const std::vector<uint32_t>* own = nullptr;
};

// Whether a datagram carries a record of the two services (their PTR, or
// an instance's SRV or TXT).
bool servicesRecord(std::span<const rr> records);

// A UDP socket on `io` bound to the entry's address, port 0, with the
// outgoing multicast interface and TTL set.
std::optional<udp::socket> openQuerySocket(boost::asio::io_context& io, const ifaceSock& entry,
                                           std::error_code& ec);

// Outgoing multicast through `ip` with TTL 255; fails only on a closed socket.
std::error_code setMulticastIF(udp::socket& socket, const IPv4& ip);

// A listener on port 5353 that has joined 224.0.0.251 on the interface `name`,
// bound to the group address where the system allows (`groupBindable`), so
// that it hears nothing sent to this host alone.
std::optional<udp::socket> openGroupListener(boost::asio::io_context& io, const std::string& name,
                                             std::error_code& ec);

// The receive task: merges every response received on `socket` into `st`;
// returns when a receive fails, normally because the socket was closed (an
// error left by an ICMP message does not count). With
// `onLinkOnly`, a datagram whose sender is not `onLink` is dropped unread.
// Whatever has arrived is read in one go, so that a burst of answers leaves
// the socket's buffer as fast as it fills.
boost::asio::awaitable<void> readLoop(udp::socket& socket, State& st,
                                      std::optional<std::vector<Subnet>> onLinkOnly, ReadCounts counts = {});

}  // namespace tf
