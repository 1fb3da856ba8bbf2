// Interface choice, the query sockets, the group listeners and the receive
// task.
#include <algorithm>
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

// A burst of thousands of answers arrives within a tenth of a second; the
// system's default buffer holds a few hundred.
constexpr int wantedReceiveBuffer = 4 << 20;
// Datagrams read in one go before the task yields to the others.
constexpr size_t maxBatch = 256;

// Asks for a larger receive buffer, as large as the system lets an ordinary
// process have; systems that refuse an oversized request are asked for less.
void enlargeReceiveBuffer(udp::socket& socket) {
  boost::system::error_code ec;
  asio::socket_base::receive_buffer_size current;
  socket.get_option(current, ec);
  if (ec) return;
  for (int size = wantedReceiveBuffer; size > current.value(); size /= 2) {
    socket.set_option(asio::socket_base::receive_buffer_size(size), ec);
    if (!ec) return;
  }
}

}  // namespace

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
  ignoreIcmpErrors(socket.native_handle());
  enlargeReceiveBuffer(socket);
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
    // Bound to the group, the socket hears only what is sent to the group,
    // which no router forwards: nothing sent to this host from afar.
    const udp::endpoint at =
        groupBindable ? endpointOf(mdnsGroup, mdnsPort) : udp::endpoint(udp::v4(), mdnsPort);
    socket.bind(at, bec);
    ec = bec;
  }
  if (!ec) ec = joinGroup(socket.native_handle(), mdnsGroup, first);
  if (ec) {
    socket.close(bec);
    return std::nullopt;
  }
  ignoreIcmpErrors(socket.native_handle());
  enlargeReceiveBuffer(socket);
  return socket;
}

bool servicesRecord(std::span<const rr> records) {
  static constexpr std::string_view services[] = {"_tavorinex._tcp.local", "_wled._tcp.local"};
  return std::any_of(records.begin(), records.end(), [](const rr& r) {
    return std::any_of(std::begin(services), std::end(services), [&](std::string_view svc) {
      const std::string_view name = r.Name;
      return name == svc ||
             (name.size() > svc.size() && name.ends_with(svc) && name[name.size() - svc.size() - 1] == '.');
    });
  });
}

namespace {

bool fromOwnAddress(const Received& got, const std::vector<uint32_t>* own) {
  if (own == nullptr) return false;
  const uint32_t from = uint32_t{got.from[0]} << 24 | uint32_t{got.from[1]} << 16 |
                        uint32_t{got.from[2]} << 8 | uint32_t{got.from[3]};
  return std::find(own->begin(), own->end(), from) != own->end();
}

}  // namespace

asio::awaitable<void> readLoop(udp::socket& socket, State& st, std::optional<std::vector<Subnet>> onLinkOnly,
                               ReadCounts counts) {
  std::vector<uint8_t> buffer(receiveBufferSize);
  boost::system::error_code ec;
  // Reads below return at once when nothing is left.
  socket.non_blocking(true, ec);
  if (ec) co_return;
  for (;;) {
    auto [wec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // Everything that has arrived, up to a batch; each datagram is merged as
    // soon as it is parsed, so that what one holds is freed before the next.
    // A longer datagram comes cut to the buffer: its first records are used.
    for (size_t n = 0; n < maxBatch; ++n) {
      const Received got = receiveDatagram(socket.native_handle(), buffer);
      if (got.outcome == Receive::none) break;
      // An ICMP error, which anyone can forge, must not silence the socket.
      if (got.outcome == Receive::skipped) continue;
      if (got.outcome == Receive::failed) co_return;
      if (onLinkOnly && !onLink(got.from, *onLinkOnly)) continue;
      const bool counted = counts.tally != nullptr && !fromOwnAddress(got, counts.own);
      if (counted) ++counts.tally->heard;
      const ParseResult parsed = parseMessage(std::span<const uint8_t>(buffer.data(), got.size));
      if (parsed.records.empty()) continue;
      if (counted && servicesRecord(parsed.records)) ++counts.tally->answers;
      st.handle(parsed.records);
    }
  }
}

}  // namespace tf
