// "/json/info" and "/json/nodes" over HTTP: one TCP listener per HTTP port; the controller is
// found from the address the client connected to.
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <sstream>

#include "simulator.h"

namespace sim {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A raw body, even an empty one, wins over the generated document, so a controller can serve text
// that is not valid JSON. Otherwise infoNow is called anew for each request.
std::string infoBody(const Controller& c) {
  if (c.infoRaw) return *c.infoRaw;
  return json::serialize(infoNow(c));
}

asio::awaitable<void> serveHttp(Sim& sim, tcp::socket sock) {
  try {
    std::string request;
    char chunk[2048];
    // The loop ends at the blank line after the headers or once 16384 bytes are held. A longer
    // request is still answered from its first line.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request.append(chunk, n);
    }
    boost::system::error_code ec;
    const auto local = sock.local_endpoint(ec);
    const auto remote = sock.remote_endpoint(ec);
    if (ec) co_return;
    const auto bytes = local.address().to_v4().to_bytes();
    // The listeners are bound to the wildcard address, so the socket's local address tells which
    // controller the client meant.
    auto it = sim.byIP.find(addressKey(IPv4{bytes[0], bytes[1], bytes[2], bytes[3]}));
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    // Counted and logged before the lookup is judged, so requests to unknown addresses or disabled
    // controllers show up too.
    ++sim.httpRequests;
    sim.logLine("http " + std::to_string(monoMillis()) + " " + remote.address().to_string() + " " +
                local.address().to_string() + ":" + std::to_string(local.port()) + " " + method + " " +
                target);
    if (it == sim.byIP.end()) co_return;
    Controller& c = sim.controllers[it->second];
    // Controllers share listeners: with ports 80 and 8080 in use, one on port 80 can be reached on
    // 8080 as well. Closing without a reply keeps it absent there.
    if (!c.http || c.port != local.port()) co_return;
    if (c.httpDelayMs > 0) {
      asio::steady_timer wait(sim.io, std::chrono::milliseconds(c.httpDelayMs));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Status and body are chosen after the delay, so a change made to the controller meanwhile
    // shows in the reply.
    unsigned status = 404;
    std::string body = "Not Found";
    std::string type = "text/plain";
    // The second test is a prefix match: "/json/info?x=1" passes, "/json/information" gets the
    // 404.
    if (target == "/json/info" || target.rfind("/json/info?", 0) == 0) {
      status = c.httpStatus;
      body = infoBody(c);
      type = "application/json";
    } else if (target == "/json/nodes") {
      status = 200;
      body = c.nodesRaw ? *c.nodesRaw : json::serialize(json::object{{"nodes", c.nodes}});
      type = "application/json";
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") +
                        "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") reply += body;
    co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    sock.shutdown(tcp::socket::shutdown_both, ec);
  } catch (...) {
  }
}

// Owns its listener until the io_context ends.
asio::awaitable<void> acceptLoop(Sim& sim, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // An accept error such as running out of descriptors can persist; the pause keeps the loop
      // from spinning on it.
      asio::steady_timer pause(sim.io, 50ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Each connection runs as its own coroutine, so one controller's delay does not hold up the
    // next accept.
    asio::co_spawn(sim.io, serveHttp(sim, std::move(sock)), asio::detached);
  }
}

}  // namespace

// Needs the controllers filled in first, since it opens one listener for each distinct port found
// among them.
std::string startHttp(Sim& sim) {
  std::vector<uint16_t> ports;
  for (const auto& c : sim.controllers) {
    if (std::find(ports.begin(), ports.end(), c.port) == ports.end()) ports.push_back(c.port);
  }
  for (uint16_t port : ports) {
    tcp::acceptor acceptor(sim.io);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Each step runs only if the one before succeeded, so the message below reports the first
    // failure.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) acceptor.listen(4096, ec);
    if (ec) return "http port " + std::to_string(port) + ": " + ec.message();
    asio::co_spawn(sim.io, acceptLoop(sim, std::move(acceptor)), asio::detached);
  }
  return {};
}

}  // namespace sim
