// The controller simulator's shared pieces: the controllers it plays, the
// state its jobs share, and the entry point of each job. Every job runs on
// the one thread of the one io_context.
//   controllers.cpp  controllers and their settings
//   responder.cpp    the mDNS responder (one UDP socket on port 5353)
//   http.cpp         "/json/info" and "/json/nodes" over HTTP
//   broadcast.cpp    node-information broadcasts on UDP port 65506
//   control.cpp      the control socket's line commands
//   main.cpp         options, start-up
#pragma once

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace sim {

using IPv4 = std::array<uint8_t, 4>;

enum class ReplyMode { automatic, unicast, multicast };

struct Controller {
  size_t index = 0;
  std::string kind = "tavorinex";  // "tavorinex" or "wled"
  std::string instance;            // e.g. "Living Room"
  std::string host;                // e.g. "living-room.local"
  IPv4 ip{};
  uint16_t port = 80;
  std::vector<std::string> txt;
  boost::json::object info;            // the "/json/info" document
  std::optional<std::string> infoRaw;  // a body sent as it is instead
  unsigned httpStatus = 200;
  unsigned httpDelayMs = 0;
  bool http = true;
  unsigned delayMin = 20, delayMax = 120;
  double drop = 0;
  unsigned dropFirst = 0;
  bool ptrExtras = true;  // SRV and TXT beside a PTR answer
  bool aExtras = true;    // A beside PTR and SRV answers
  bool split = false;     // one record per datagram
  ReplyMode reply = ReplyMode::automatic;
  bool silent = false;
  uint32_t ttl = 120;
  bool broadcast = true;                // node information on UDP port 65506
  bool broadcastLegacy = false;         // the 40-byte form of older firmware
  boost::json::array nodes;             // what "/json/nodes" lists
  std::optional<std::string> nodesRaw;  // a "/json/nodes" body sent as it is instead
  // When it last started (monoMillis): the document's integer "uptime"
  // counts from it, so a restart shows as an uptime that drops.
  int64_t bootMs = 0;
  bool weakSignal = false;  // the document says a Wi-Fi signal below 40 %

  std::string service() const { return "_" + kind + "._tcp.local"; }
  std::string instanceName() const { return instance + "." + service(); }
};

// What the jobs share.
struct Sim {
  explicit Sim(boost::asio::io_context& context) : io(context) {}

  boost::asio::io_context& io;
  std::vector<Controller> controllers;
  std::map<uint32_t, size_t> byIP;  // addressKey(ip) -> index
  std::string interface;
  unsigned ifindex = 0;  // of `interface`, once the responder runs
  int udpFd = -1;        // the responder's socket
  FILE* log = nullptr;
  std::mt19937 rng{1};
  uint64_t seq = 0;
  uint64_t queries = 0, answers = 0, httpRequests = 0;

  // Appends one line to the log, if there is one.
  void logLine(const std::string& line);
  // Rebuilds byIP after addresses changed.
  void index();
};

std::string dotted(const IPv4& ip);
std::optional<IPv4> parseIP(const std::string& text);
// The address as a number in network order (the key of Sim::byIP).
uint32_t addressKey(const IPv4& ip);
int64_t monoMillis();

// The "/json/info" document of a controller that configures none; its
// uptime counts from `c.bootMs`.
boost::json::object defaultInfo(const Controller& c);
// The document as served now: the uptime counted from the last start, the
// Wi-Fi members of a weak signal when it is set.
boost::json::object infoNow(const Controller& c);
// Starts the controller again: its uptime counts from 0 and its free memory
// is back to what it has after a start.
void restart(Controller& c);

// Applies the members of `o` to `c`. Keys: kind, instance, host, ip, port,
// txt (array of strings), info (object; its members replace the defaults, a
// null member removes one), info_raw (string body), http (bool), http_status,
// http_delay_ms, delay ([min, max] ms), drop (0..1), drop_first, ptr_extras,
// a_extras, split, reply ("auto", "unicast", "multicast"), silent, ttl,
// broadcast (bool), broadcast_legacy (bool), nodes (array: the "/json/nodes"
// entries), nodes_raw (string body).
// weak_signal (bool). An integer "uptime" in info counts on from there.
// Returns an error text, empty on success.
std::string configure(Controller& c, const boost::json::object& o);

// Opens the mDNS socket on sim.interface and starts answering. Returns an
// error text, empty on success.
std::string startResponder(Sim& sim);
// Unsolicited multicast of every record of `c` with `ttl` (0: goodbye).
void announce(Sim& sim, const Controller& c, uint32_t ttl);

// Listens on every controller's HTTP port. Returns an error text, empty on success.
std::string startHttp(Sim& sim);

// Sends `c`'s node information now, from its address.
void broadcastNode(Sim& sim, const Controller& c);
// Sends every broadcasting controller's node information now and `every`
// seconds after.
void startBroadcasts(Sim& sim, std::chrono::seconds every);

// Takes line commands on a UNIX stream socket at `path`. Returns an error
// text, empty on success.
std::string startControl(Sim& sim, const std::string& path);

}  // namespace sim
