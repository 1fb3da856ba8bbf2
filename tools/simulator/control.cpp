// The control socket: one line command per line, one reply line each
// ("ok ..." or "error ...").
//   ping | stats
//   silence SEL | resume SEL | goodbye SEL | announce SEL | info SEL
//   broadcast SEL    (node information now)
//   restart SEL      (its uptime starts again from 0)
//   set SEL {JSON}   (the keys of `configure`)
// SEL: "all", an index, an address or an instance name.
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <sstream>

#include "dns.h"
#include "simulator.h"

namespace sim {

namespace asio = boost::asio;
namespace json = boost::json;
using local = asio::local::stream_protocol;

namespace {

// Selects controllers: "all", an index, an address or an instance name.
std::vector<size_t> select(const Sim& sim, const std::string& sel) {
  // The forms are tried in a fixed order, so an instance name that reads as an address or is all
  // digits is never matched as a name. The results index `sim.controllers`, which needs each
  // controller's `index` to equal its position there.
  std::vector<size_t> out;
  if (sel == "all") {
    for (const auto& c : sim.controllers) out.push_back(c.index);
    return out;
  }
  if (auto ip = parseIP(sel)) {
    if (auto it = sim.byIP.find(addressKey(*ip)); it != sim.byIP.end()) out.push_back(it->second);
    return out;
  }
  if (!sel.empty() && sel.find_first_not_of("0123456789") == std::string::npos) {
    // A number too large for stoul throws; controlSession turns that into an error reply.
    const size_t i = std::stoul(sel);
    if (i < sim.controllers.size()) out.push_back(i);
    return out;
  }
  for (const auto& c : sim.controllers) {
    // Instance names need not be unique: every controller with this one is chosen.
    if (c.instance == sel) out.push_back(c.index);
  }
  return out;
}

// One control command; the reply line starts with "ok" or "error".
std::string command(Sim& sim, const std::string& line) {
  std::istringstream in(line);
  std::string verb, sel;
  in >> verb;
  // Answered before SEL is read, as neither command takes one.
  if (verb == "ping") return "ok";
  if (verb == "stats") {
    return "ok " + json::serialize(json::object{
                       {"queries", sim.queries}, {"answers", sim.answers}, {"http", sim.httpRequests}});
  }
  in >> sel;
  const auto chosen = select(sim, sel);
  // This comes before the verb is checked, so an unknown verb without a matching SEL gets this
  // error too.
  if (chosen.empty()) return "error no such controller";
  std::string rest;
  std::getline(in, rest);
  auto& controllers = sim.controllers;
  if (verb == "silence" || verb == "resume") {
    for (size_t i : chosen) controllers[i].silent = verb == "silence";
    return "ok";
  }
  if (verb == "restart") {
    for (size_t i : chosen) restart(controllers[i]);
    return "ok";
  }
  if (verb == "goodbye" || verb == "announce") {
    // In multicast DNS a record with a TTL of 0 is a goodbye: listeners drop what they hold for
    // it.
    for (size_t i : chosen) announce(sim, controllers[i], verb == "goodbye" ? 0 : controllers[i].ttl);
    return "ok";
  }
  if (verb == "broadcast") {
    for (size_t i : chosen) broadcastNode(sim, controllers[i]);
    return "ok";
  }
  if (verb == "set") {
    boost::system::error_code ec;
    const json::value v = json::parse(rest, ec);
    if (ec || !v.is_object()) return "error set needs a JSON object";
    // Controllers are set in turn, and the first error ends the command; those already done keep
    // their new values.
    for (size_t i : chosen) {
      const IPv4 before = controllers[i].ip;
      if (auto err = configure(controllers[i], v.as_object()); !err.empty()) return "error " + err;
      // The index is keyed by address, so without a rebuild a lookup would still find the
      // controller under its old one.
      if (controllers[i].ip != before) sim.index();
    }
    return "ok";
  }
  if (verb == "info") {
    // The reply is an array even for a single controller. Names are lower-cased, so a caller can
    // compare them byte by byte.
    json::array out;
    for (size_t i : chosen) {
      const auto& c = controllers[i];
      out.push_back(json::object{{"index", c.index},
                                 {"kind", c.kind},
                                 {"instance", c.instance},
                                 {"id", lower(c.instanceName())},
                                 {"host", lower(c.host)},
                                 {"ip", dotted(c.ip)},
                                 {"port", c.port},
                                 {"silent", c.silent}});
    }
    return "ok " + json::serialize(out);
  }
  return "error unknown command";
}

// Serves one connection, a command at a time: the reply is written out before the next line is
// read, so replies keep the order of the commands. Text without a final newline when the peer
// closes gets no reply.
asio::awaitable<void> controlSession(Sim& sim, local::socket sock) {
  asio::streambuf buf;
  for (;;) {
    // A read may bring in more than one line. `n` counts the bytes up to and including the first
    // newline; only those are consumed, and the rest waits in `buf` for the next round.
    auto [ec, n] = co_await asio::async_read_until(sock, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string reply;
    // An exception from a command costs only that command; the session goes on.
    try {
      reply = command(sim, line) + "\n";
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what() + "\n";
    }
    auto [wec, wn] =
        co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Owns its listener until the io_context ends.
asio::awaitable<void> controlLoop(Sim& sim, local::acceptor acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine, so an idle client does not keep others from
    // connecting.
    asio::co_spawn(sim.io, controlSession(sim, std::move(sock)), asio::detached);
  }
}

}  // namespace

// Returns an empty string once the socket listens, else the error text. The path is unlinked first
// because binding fails where a socket file from an earlier run remains.
std::string startControl(Sim& sim, const std::string& path) {
  ::unlink(path.c_str());
  try {
    local::acceptor acceptor(sim.io, local::endpoint(path));
    asio::co_spawn(sim.io, controlLoop(sim, std::move(acceptor)), asio::detached);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace sim
