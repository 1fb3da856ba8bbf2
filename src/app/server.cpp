// The HTTP/1.1 server on the loopback port: one coroutine per connection,
// keep-alive. Every request goes through `route`. Any local program can
// connect, so what one connection may hold is bounded: its request buffer,
// its request body, its idle time, and the number of connections at once.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/lifecycle.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

namespace tf {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A header block, or a chunk-size line, longer than this ends the connection.
constexpr size_t maxRequestBuffer = size_t{64} * 1024;
// The program's own requests carry no body at all.
constexpr uint64_t maxRequestBody = uint64_t{4} * 1024;
// The page polls every 1.5 s over one or two connections.
constexpr size_t maxConnections = 64;
// A connection that neither sends a whole request nor reads its reply for
// this long is closed.
constexpr auto idleLimit = 60s;
// After refusing a body, how long the rest of it is read and dropped.
constexpr auto lingerLimit = 2s;

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Guarded by the table's lock.
  bool idle = true;  // waiting for the next request (or the rest of it)
  Clock::time_point idleSince = Clock::now();
};

// Every open connection, so that a new one beyond the limit can push out the
// one that has waited longest for a request.
struct ConnectionTable {
  std::mutex lock;
  std::vector<std::shared_ptr<Connection>> open;

  // Admits `conn`, first closing the oldest idle connection when the table is
  // full; false when it is full of connections busy with a request.
  bool admit(const std::shared_ptr<Connection>& conn) {
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard guard(lock);
      if (open.size() >= maxConnections) {
        auto oldest = open.end();
        for (auto it = open.begin(); it != open.end(); ++it) {
          if ((*it)->idle && (oldest == open.end() || (*it)->idleSince < (*oldest)->idleSince)) oldest = it;
        }
        if (oldest == open.end()) return false;
        evicted = std::move(*oldest);
        open.erase(oldest);
      }
      open.push_back(conn);
    }
    if (evicted) {
      // The connection's own strand closes it, which ends its pending read.
      asio::post(evicted->stream.get_executor(), [evicted] { evicted->stream.close(); });
    }
    return true;
  }

  void setIdle(Connection& conn, bool idle) {
    std::lock_guard guard(lock);
    conn.idle = idle;
    conn.idleSince = Clock::now();
  }

  void remove(const Connection& conn) {
    std::lock_guard guard(lock);
    std::erase_if(open, [&](const auto& c) { return c.get() == &conn; });
  }
};

template <class Key>
std::optional<std::string> header(const http::request<http::string_body>& req, Key key) {
  const auto it = req.find(key);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// Every field of that name, joined as one list.
std::optional<std::string> allHeaders(const http::request<http::string_body>& req, http::field key) {
  std::optional<std::string> out;
  const auto [first, last] = req.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (out) {
      out->append(", ");
    } else {
      out.emplace();
    }
    out->append(it->value());
  }
  return out;
}

// The body is written from the reply's own string, which `out` must keep
// alive until the response has been written.
http::response<http::span_body<const char>> toResponse(const HttpReply& out,
                                                       const http::request<http::string_body>& req) {
  http::response<http::span_body<const char>> res{static_cast<http::status>(out.status), req.version()};
  for (const auto& [name, value] : out.headers) res.set(name, value);
  if (out.body) res.body() = {out.body->data(), out.body->size()};
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body() = {};
  // A 304 has no body by definition; a length of 0 would misstate the one
  // a 200 would have had.
  if (out.status == 304) res.erase(http::field::content_length);
  return res;
}

asio::awaitable<void> session(std::shared_ptr<Connection> conn, ConnectionTable& table, Api& api) {
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer buffer(maxRequestBuffer);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(maxRequestBody);
    // Beast's own default is 8 KiB, less than a browser may send in cookies
    // set for 127.0.0.1 by other local programs.
    parser.header_limit(static_cast<std::uint32_t>(maxRequestBuffer));
    table.setIdle(*conn, true);
    stream.expires_after(idleLimit);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    table.setIdle(*conn, false);
    if (rec == http::error::body_limit) {
      // Refused with a reply, then closed. Closing with the body still
      // arriving would reset the connection and could destroy the reply
      // before the client reads it, so the rest is read and dropped for a
      // short while first.
      const HttpReply refused = plainError(413, "request body too large");
      auto res = toResponse(refused, parser.get());
      res.keep_alive(false);
      stream.expires_after(idleLimit);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (!wec) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(lingerLimit);
        std::array<char, 16384> scrap{};
        for (;;) {
          auto [dec, dn] =
              co_await stream.async_read_some(asio::buffer(scrap), asio::as_tuple(asio::use_awaitable));
          if (dec) break;
        }
      }
      break;
    }
    if (rec) break;
    const auto& req = parser.get();

    HttpRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.host = header(req, http::field::host);
    in.secFetchSite = header(req, "Sec-Fetch-Site");
    in.origin = header(req, http::field::origin);
    in.ifNoneMatch = allHeaders(req, http::field::if_none_match);
    in.body = req.body();  // at most 4 KiB

    const HttpReply out = route(api, in);
    const AfterReply after = out.after;
    auto res = toResponse(out, req);
    stream.expires_after(idleLimit);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (after == AfterReply::exitSoon) exitSoon();
    if (wec || !res.keep_alive()) break;
  }
  table.remove(*conn);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

asio::awaitable<void> acceptLoop(asio::io_context& io, tcp::acceptor& acceptor, ConnectionTable& table,
                                 Api& api) {
  for (;;) {
    // Each connection on its own strand, so that another task can close it.
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors or similar: pause rather than spin, then go on.
      if (ec == asio::error::operation_aborted) co_return;
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(sock));
    if (!table.admit(conn)) {
      conn->stream.close();
      continue;
    }
    const auto executor = conn->stream.get_executor();
    // A session that fails ends alone; it leaves the table on every way out.
    asio::co_spawn(executor, session(conn, table, api), [&table, conn](const std::exception_ptr& e) {
      if (e) table.remove(*conn);
    });
  }
}

}  // namespace

struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ConnectionTable connections;
};

std::shared_ptr<Server> openServer(bool& refused) {
  refused = false;
  auto server = std::make_shared<Server>();
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), listenPort);
  server->acceptor.open(at.protocol(), ec);
  if (ec || setOwnPort(server->acceptor.native_handle())) return nullptr;
  if (!ec) server->acceptor.bind(at, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    refused = ec == asio::error::access_denied;
    return nullptr;
  }
  return server;
}

bool startServer(const std::shared_ptr<Server>& server, Api& api, unsigned threads) {
  asio::co_spawn(server->io, acceptLoop(server->io, server->acceptor, server->connections, api),
                 asio::detached);
  for (unsigned i = 0; i < threads; ++i) {
    // A failing server leaves the process running; the watchdog ends it.
    if (!runDetached([server] { server->io.run(); })) return false;
  }
  return true;
}

}  // namespace tf
