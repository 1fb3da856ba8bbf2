// Node-information broadcasts: each controller tells the network about
// itself on UDP port 65506 every few seconds, from its own address, as the
// controllers' web pages expect.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstring>

#include "simulator.h"

namespace sim {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t nodePort = 65506;

// Fixed layout: two marker bytes, the address at 2, the name at 6 to 37, then board type and last
// address byte; the longer form adds a four-byte build number. The buffer starts zeroed, so a
// short name is padded with zeros, and one of 32 bytes or more fills its field with no zero after
// it.
std::vector<uint8_t> datagram(const Controller& c) {
  std::vector<uint8_t> out(c.broadcastLegacy ? 40 : 44, 0);
  out[0] = 255;
  out[1] = 1;
  std::memcpy(&out[2], c.ip.data(), 4);
  const std::string name = c.info.contains("name") && c.info.at("name").is_string()
                               ? std::string(c.info.at("name").as_string())
                               : c.instance;
  std::memcpy(&out[6], name.data(), std::min<size_t>(name.size(), 32));
  out[38] = 32 | 0x80;  // a board type, lights on
  out[39] = c.ip[3];
  if (!c.broadcastLegacy) {
    const uint32_t build = 2412100;
    // Lowest byte first: 2412100 is 0x24CE44 and goes out as 44 CE 24 00.
    for (int i = 0; i < 4; ++i) out[40 + i] = static_cast<uint8_t>(build >> (8 * i));
  }
  return out;
}

// The first round goes out at once, before any wait. `sim` is held by reference and must outlive
// the coroutine.
asio::awaitable<void> broadcastLoop(Sim& sim, std::chrono::seconds every) {
  asio::steady_timer timer(sim.io);
  for (;;) {
    for (const auto& c : sim.controllers) {
      if (c.broadcast) broadcastNode(sim, c);
    }
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

void broadcastNode(Sim& sim, const Controller& c) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  // Without SO_BROADCAST the system refuses a send to the broadcast address; the reuse options let
  // several sockets share the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // The limited broadcast needs no route: it leaves by the simulator's interface.
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, sim.interface.c_str(),
               static_cast<socklen_t>(sim.interface.size()));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  std::memcpy(&from.sin_addr, c.ip.data(), 4);
  from.sin_port = htons(nodePort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = INADDR_BROADCAST;
  to.sin_port = htons(nodePort);
  const auto bytes = datagram(c);
  // Binding gives the datagram the controller's own source address. If that fails, nothing is sent
  // and nothing logged.
  bool sent = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
    sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
  ::close(fd);
  if (sent) sim.logLine("broadcast " + std::to_string(monoMillis()) + " " + dotted(c.ip));
}

void startBroadcasts(Sim& sim, std::chrono::seconds every) {
  asio::co_spawn(sim.io, broadcastLoop(sim, every), asio::detached);
}

}  // namespace sim
