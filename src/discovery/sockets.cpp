// Interface choice, the query sockets, the group listeners and the receive
// task.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "discovery/sockets.h"
#include "mdns/mdns.h"

namespace tf {

namespace asio = boost::asio;

namespace {

udp::endpoint endpointOf(const IPv4& ip, uint16_t port) { return {asio::ip::address_v4(ip), port}; }

}  // namespace

std::vector<ifaceSock> usableInterfaces() {
  std::vector<ifaceSock> out;
  for (auto& a : usableAddresses()) out.push_back({std::move(a.name), a.ip, std::nullopt});
  return out;
}

std::error_code setMulticastIF(udp::socket& socket, const IPv4& ip) {
  if (!socket.is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  setMulticastOptions(socket.native_handle(), ip);
  return {};
}

std::optional<udp::socket> openQuerySocket(asio::io_context& io, const ifaceSock& entry,
                                           std::error_code& ec) {
  udp::socket socket(io);
  boost::system::error_code bec;
  socket.open(udp::v4(), bec);
  if (!bec) socket.bind(endpointOf(entry.ip, 0), bec);
  if (bec) {
    ec = bec;
    return std::nullopt;
  }
  setMulticastIF(socket, entry.ip);
  ec = {};
  return socket;
}

std::optional<udp::socket> openGroupListener(asio::io_context& io, const std::string& name,
                                             std::error_code& ec) {
  IPv4 first{};
  if (ec = firstAddress(name, first); ec) return std::nullopt;
  udp::socket socket(io);
  boost::system::error_code bec;
  socket.open(udp::v4(), bec);
  if (bec) {
    ec = bec;
    return std::nullopt;
  }
  if (ec = setSharedPort(socket.native_handle()); !ec) {
    socket.bind(udp::endpoint(udp::v4(), mdnsPort), bec);
    ec = bec;
  }
  if (!ec) ec = joinGroup(socket.native_handle(), mdnsGroup, first);
  if (ec) {
    socket.close(bec);
    return std::nullopt;
  }
  return socket;
}

asio::awaitable<void> readLoop(udp::socket& socket, State& st) {
  std::vector<uint8_t> buffer(receiveBufferSize);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const ParseResult parsed = parseMessage(std::span<const uint8_t>(buffer.data(), n));
    if (!parsed.records.empty()) st.handle(parsed.records);
  }
}

}  // namespace tf
