// The hand-over client: what a new instance asks the one holding the port.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "app/lifecycle.h"

namespace tf {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Where the instance holding the port is reached, and how a request names it.
tcp::endpoint holderEndpoint() { return {asio::ip::make_address_v4("127.0.0.1"), listenPort}; }
std::string holderHost() { return hostPortText("127.0.0.1", listenPort); }

}  // namespace

void requestQuit() {
  asio::io_context io{1};
  beast::tcp_stream stream(io);
  // A holder of the port that accepts but never answers must not stall start-up.
  stream.expires_after(std::chrono::seconds(2));
  http::request<http::empty_body> req{http::verb::post, "/api/quit", 11};
  req.set(http::field::host, holderHost());
  req.set(http::field::content_type, "text/plain");
  req.content_length(0);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> reply;
  const tcp::endpoint to = holderEndpoint();
  // The answer is its head: what follows, and every failure, is of no interest.
  stream.async_connect(to, [&](const beast::error_code& ec) {
    if (ec) return;
    http::async_write(stream, req, [&](const beast::error_code& wec, size_t) {
      if (wec) return;
      http::async_read_header(stream, buffer, reply, [](const beast::error_code&, size_t) {});
    });
  });
  try {
    io.run();
  } catch (...) {
  }
}

bool isDeviceListReply(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  const auto* devices = o.if_contains("devices");
  const auto* interfaces = o.if_contains("interfaces");
  const auto* lastScan = o.if_contains("lastScan");
  const auto* scanning = o.if_contains("scanning");
  return o.size() == 4 && devices && devices->is_array() && interfaces &&
         (interfaces->is_array() || interfaces->is_null()) && lastScan && lastScan->is_int64() && scanning &&
         scanning->is_bool();
}

bool holderIsFinder() {
  asio::io_context io{1};
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(2));
  http::request<http::empty_body> req{http::verb::get, "/api/devices", 11};
  req.set(http::field::host, holderHost());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> reply;
  // Generous: a list of thousands of controllers, each with all its texts.
  reply.body_limit(std::uint64_t{64} << 20);
  bool answered = false;
  const tcp::endpoint to = holderEndpoint();
  stream.async_connect(to, [&](const beast::error_code& ec) {
    if (ec) return;
    http::async_write(stream, req, [&](const beast::error_code& wec, size_t) {
      if (wec) return;
      http::async_read(stream, buffer, reply, [&](const beast::error_code& rec, size_t) { answered = !rec; });
    });
  });
  try {
    io.run();
  } catch (...) {
    return false;
  }
  return answered && reply.get().result() == http::status::ok && isDeviceListReply(reply.get().body());
}

}  // namespace tf
