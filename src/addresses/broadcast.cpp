// The listener for the controllers' own broadcasts: one socket on a shared
// port for the program's whole life, read by a thread of its own that sleeps
// in the system until a datagram arrives.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>

#include "addresses/addresses.h"
#include "platform/platform.h"

namespace tf {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

using namespace std::chrono_literals;

// The interfaces' subnets, read again now and then: a network joined later
// is heard within seconds, and a flood from off-link reads them at most
// once a second.
struct Links {
  std::vector<Subnet> subnets;
  Clock::time_point readAt{};

  void refresh(Clock::time_point now) {
    subnets.clear();
    for (const InterfaceAddress& a : listInterfaces()) {
      if (a.up && !a.loopback && a.multicast) subnets.push_back({a.ip, a.prefix});
    }
    readAt = now;
  }

  bool onLinkNow(const IPv4& from) {
    const auto now = Clock::now();
    if (now - readAt > 10s) refresh(now);
    if (onLink(from, subnets)) return true;
    if (now - readAt < 1s) return false;
    refresh(now);
    return onLink(from, subnets);
  }
};

struct Listener {
  asio::io_context io{1};
  udp::socket socket{io};
};

void readBroadcasts(State& st, Listener& listener) {
  std::array<uint8_t, broadcastBytes> buffer{};
  Links links;
  for (;;) {
    const Received got = receiveDatagram(listener.socket.native_handle(), buffer);
    if (got.outcome == Receive::none || got.outcome == Receive::skipped) continue;
    if (got.outcome == Receive::failed) break;
    const auto node = parseNodeBroadcast(std::span<const uint8_t>(buffer.data(), got.size), got.from);
    if (!node || !links.onLinkNow(got.from)) continue;
    Offer offer;
    const auto now = Clock::now();
    st.change([&](Record& r) {
      ++r.broadcasts.heard;
      offer = offerCandidate(r, {node->ip, Source::broadcast, {}}, now);
      return false;
    });
    if (!offer.notice.empty()) diagnostic(offer.notice);
    if (offer.start) startLearning(st);
  }
  st.change([](Record& r) {
    r.broadcasts.listening = false;
    r.broadcasts.error = "the listener stopped";
    return false;
  });
}

std::error_code openListener(udp::socket& socket) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return ec;
  if (const std::error_code shared = setSharedPort(socket.native_handle())) return shared;
  socket.bind(udp::endpoint(udp::v4(), broadcastPort), ec);
  if (ec) return ec;
  ignoreIcmpErrors(socket.native_handle());
  return {};
}

}  // namespace

void listenForBroadcasts(State& st) {
  auto listener = std::make_shared<Listener>();
  std::error_code ec = openListener(listener->socket);
  if (!ec && !runDetached([&st, listener] { readBroadcasts(st, *listener); }))
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
  st.change([&](Record& r) {
    r.broadcasts.listening = !ec;
    r.broadcasts.error = ec ? ec.message() : std::string();
    return false;
  });
  if (ec)
    diagnostic("tavorinex-finder: cannot listen on UDP port " + std::to_string(broadcastPort) + ": " +
               ec.message() + "; going on without the controllers' broadcasts");
}

}  // namespace tf
