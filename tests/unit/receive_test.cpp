// The receive task on loopback sockets: what reaches it from the system, a
// long datagram or an ICMP error, must not make it miss answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "discovery/sockets.h"
#include "mdns/mdns.h"
#include "portable.h"

namespace tf {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr IPv4 loopback = {127, 0, 0, 1};

void append16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// A response holding a PTR record naming `instance`, then, when `tail` is
// non-zero, a TXT record whose data is `tail` bytes long.
std::vector<uint8_t> response(std::string_view instance, size_t tail = 0) {
  std::vector<uint8_t> m = {0, 0, 0x84, 0};
  append16(m, 0);
  append16(m, tail == 0 ? 1 : 2);
  append16(m, 0);
  append16(m, 0);
  encodeName(m, "_tavorinex._tcp.local");
  append16(m, typePTR);
  append16(m, 1);
  m.insert(m.end(), {0, 0, 0, 120});
  std::vector<uint8_t> target;
  encodeName(target, std::string(instance) + "._tavorinex._tcp.local");
  append16(m, target.size());
  m.insert(m.end(), target.begin(), target.end());
  if (tail != 0) {
    encodeName(m, std::string(instance) + "._tavorinex._tcp.local");
    append16(m, typeTXT);
    append16(m, 1);
    m.insert(m.end(), {0, 0, 0, 120});
    append16(m, tail);
    for (size_t i = 0; i < tail; i += 200) {
      const size_t n = std::min<size_t>(199, tail - i - 1);
      m.push_back(static_cast<uint8_t>(n));
      m.insert(m.end(), n, 'x');
    }
  }
  return m;
}

size_t deviceCount(const State& st) {
  return st.read([](const Record& r) { return r.devices.size(); });
}

// A query socket on 127.0.0.1 with its receive task running on a thread of
// its own; stopped and joined at the end.
struct Receiver {
  asio::io_context io;
  State st;
  std::optional<udp::socket> socket;
  std::thread runner;

  Receiver() {
    std::error_code ec;
    socket = openQuerySocket(io, {"lo", loopback, std::nullopt, 8}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void start(ReadCounts counts = {}) {
    asio::co_spawn(io, readLoop(*socket, st, std::nullopt, counts), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  // Whether `count` devices are listed within a generous deadline.
  bool waitDevices(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (deviceCount(st) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  udp::endpoint at() const { return socket->local_endpoint(); }
  // Closes the socket and waits for the task to end.
  void stop() {
    asio::post(io, [this] { socket->close(); });
    if (runner.joinable()) runner.join();
  }
  ~Receiver() { stop(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
};

// Whether something (a datagram or an error) waits on `socket` within `limit`.
bool readable(udp::socket& socket, std::chrono::seconds limit) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket.native_handle(), &set);
  timeval wait{static_cast<decltype(timeval::tv_sec)>(limit.count()), 0};
  return select(static_cast<int>(socket.native_handle()) + 1, &set, nullptr, nullptr, &wait) == 1;
}

udp::socket peerOn(asio::io_context& io, uint16_t port) {
  udp::socket peer(io, udp::v4());
  peer.bind({asio::ip::address_v4(loopback), port});
  return peer;
}

// A datagram longer than the buffer is cut to it, as every system can do,
// and its first records are used; the next datagram is read as well.
TEST(ReadLoop, UsesTheFirstRecordsOfADatagramCutToTheBuffer) {
  Receiver rx;
  ASSERT_TRUE(rx.socket);
  asio::io_context io;
  udp::socket peer = peerOn(io, 0);
  const std::vector<uint8_t> longOne = response("long", 9400);
  ASSERT_GT(longOne.size(), receiveBufferSize);
  peer.send_to(asio::buffer(longOne), rx.at());
  peer.send_to(asio::buffer(response("short")), rx.at());
  rx.start();
  EXPECT_TRUE(rx.waitDevices(2)) << deviceCount(rx.st) << " of 2 devices listed";
  EXPECT_TRUE(rx.st.read([](const Record& r) { return r.devices.count("long._tavorinex._tcp.local") == 1; }));
}

// An ICMP "port unreachable" in answer to one of the socket's datagrams
// reaches the next receive as an error on some systems (Linux: on a
// connected socket; Windows: on any, unless told otherwise). The task reads
// on, and an answer that follows is listed.
TEST(ReadLoop, KeepsReceivingAfterAnIcmpError) {
  Receiver rx;
  ASSERT_TRUE(rx.socket);
  asio::io_context io;
  uint16_t port = 0;
  {
    udp::socket gone = peerOn(io, 0);
    port = gone.local_endpoint().port();
  }
  const udp::endpoint closed(asio::ip::address_v4(loopback), port);
  rx.socket->connect(closed);
  const uint8_t probe = 0;
  rx.socket->send(asio::buffer(&probe, 1));
#if !defined(_WIN32)
  // Linux reports the error on the connected socket once ICMP has come back.
  ASSERT_TRUE(readable(*rx.socket, 10s)) << "no ICMP error came back";
#else
  // Windows with the reports turned off has nothing to show; a short wait
  // lets an ICMP message arrive before the port answers again.
  (void)readable(*rx.socket, 1s);
#endif
  // The port answers again; what it sends is the socket's to hear.
  udp::socket peer = peerOn(io, port);
  peer.send_to(asio::buffer(response("after")), rx.at());
  rx.start();
  EXPECT_TRUE(rx.waitDevices(1)) << "the receive task stopped at the ICMP error";
}

// A response holding one A record: no record of the two services.
std::vector<uint8_t> addressOnly() {
  std::vector<uint8_t> m = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  encodeName(m, "printer.local");
  append16(m, typeA);
  append16(m, 1);
  m.insert(m.end(), {0, 0, 0, 120, 0, 4, 10, 0, 0, 9});
  return m;
}

// Every datagram is heard, others' questions too; those with a record of
// the services are answers. What comes from one of this computer's own
// addresses (the program's own questions among it) is neither, but is used.
TEST(ReadLoop, CountsWhatItHears) {
  struct Case {
    const char* name;
    std::vector<uint32_t> own;
    uint64_t heard;
    uint64_t answers;
  };
  const Case cases[] = {
      {"from another host", {0x0A090909}, 4, 2},
      {"from this computer", {0x0A090909, asio::ip::address_v4(loopback).to_uint()}, 0, 0},
  };
  for (const auto& c : cases) {
    Receiver rx;
    ASSERT_TRUE(rx.socket);
    asio::io_context io;
    udp::socket peer = peerOn(io, 0);
    InterfaceTally tally;
    const std::vector<std::string> services = {"_tavorinex._tcp.local"};
    peer.send_to(asio::buffer(buildQuery(services, typePTR)), rx.at());
    peer.send_to(asio::buffer(addressOnly()), rx.at());
    peer.send_to(asio::buffer(response("first")), rx.at());
    peer.send_to(asio::buffer(response("last")), rx.at());
    rx.start({&tally, &c.own});
    ASSERT_TRUE(rx.waitDevices(2)) << c.name << ": " << deviceCount(rx.st) << " of 2 devices listed";
    // Loopback keeps the order: everything before "last" has been read.
    rx.stop();
    EXPECT_EQ(tally.heard, c.heard) << c.name;
    EXPECT_EQ(tally.answers, c.answers) << c.name;
    EXPECT_EQ(tally.sent, 0u) << c.name;
  }
}

}  // namespace
}  // namespace tf
