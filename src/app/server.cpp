// The HTTP/1.1 server on the loopback listener: one coroutine per connection,
// keep-alive, no time limits. Every request goes through `route`.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/lifecycle.h"

#include <thread>

namespace tf {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

template <class Key>
std::optional<std::string> header(const http::request<http::string_body>& req, Key key) {
  const auto it = req.find(key);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

asio::awaitable<void> session(tcp::socket sock, State& st) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(sock, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) break;

    HttpRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.host = header(req, http::field::host);
    in.secFetchSite = header(req, "Sec-Fetch-Site");
    in.origin = header(req, http::field::origin);

    HttpReply out = route(st, in);
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    for (auto& [name, value] : out.headers) res.set(name, value);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();

    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (out.after == AfterReply::exitSoon) exitSoon();
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, State& st) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors or similar: pause rather than spin, then go on.
      if (ec == asio::error::operation_aborted) co_return;
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), session(std::move(sock), st), asio::detached);
  }
}

}  // namespace

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

std::shared_ptr<Listener> openListener() {
  auto server = std::make_shared<Listener>();
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), listenPort);
  server->acceptor.open(at.protocol(), ec);
  if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(at, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return server;
}

void startServer(const std::shared_ptr<Listener>& server, State& st, unsigned threads) {
  asio::co_spawn(server->io, acceptLoop(server->acceptor, st), asio::detached);
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([server] {
      // A failing server leaves the process running; the watchdog ends it.
      try {
        server->io.run();
      } catch (...) {
      }
    }).detach();
  }
}

}  // namespace tf
