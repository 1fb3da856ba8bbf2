// tf-simulator: plays many LED controllers of both kinds on one machine. Each
// controller has an IPv4 address of its own (all on one interface), answers
// mDNS questions for its service type, instance and host as an RFC 6762
// responder does, and serves "/json/info" over HTTP.
//
// One thread, one UDP socket on port 5353 (replies leave from each
// controller's own address through IP_PKTINFO) and one TCP listener per HTTP
// port (the controller is found from the address the client connected to).
//
// Usage: tf-simulator --interface IF [options]
//   --count N --first-ip A.B.C.D   N generated controllers on consecutive addresses
//   --kind mixed|tavorinex|wled    kind of the generated ones (mixed: even tavorinex)
//   --devices FILE                 JSON array of controller objects (see `configure`)
//   --port P                       SRV and HTTP port of the generated ones (80)
//   --delay MIN-MAX                answer delay in ms, uniform (20-120)
//   --drop P                       probability of dropping an answer (0)
//   --reply auto|unicast|multicast --split --no-extras --seed N
//   --log FILE                     appends one line per question and HTTP request
//   --control PATH                 UNIX stream socket taking line commands
// Prints "ready" on standard output once every socket is open.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "dns.h"

namespace sim {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using IPv4 = std::array<uint8_t, 4>;
using namespace std::chrono_literals;

// With `automatic` the query decides between unicast and multicast; the other two override that
// decision in Sim::answer.
enum class ReplyMode { automatic, unicast, multicast };

// Everything one simulated device is and how it misbehaves. `configure` fills it from JSON, at
// startup and again for the "set" command, so most fields can change while the simulator runs.
struct Controller {
  // Equals the position in Sim::controllers; byIP and the control commands rely on that.
  size_t index = 0;
  std::string kind = "tavorinex";  // "tavorinex" or "wled"
  std::string instance;            // e.g. "Living Room"
  std::string host;                // e.g. "living-room.local"
  IPv4 ip{};
  uint16_t port = 80;
  std::vector<std::string> txt;
  json::object info;                   // the "/json/info" document
  std::optional<std::string> infoRaw;  // a body sent as it is instead
  unsigned httpStatus = 200;
  // Delays the HTTP reply only; mDNS answers have their own range below.
  unsigned httpDelayMs = 0;
  // When false, a connection is still accepted but closed without a reply.
  bool http = true;
  // Both ends are inclusive, and delayMin must not exceed delayMax, as the random distribution
  // requires; `configure` keeps this.
  unsigned delayMin = 20, delayMax = 120;
  double drop = 0;
  // Number of coming answers to swallow, counted down as queries match; useful for testing
  // retries.
  unsigned dropFirst = 0;
  bool ptrExtras = true;  // SRV and TXT beside a PTR answer
  bool aExtras = true;    // A beside PTR and SRV answers
  bool split = false;     // one record per datagram
  ReplyMode reply = ReplyMode::automatic;
  // Stops mDNS answers only; HTTP goes on, and so do explicit announcements.
  bool silent = false;
  uint32_t ttl = 120;

  // The kind becomes part of the DNS name: "wled" gives "_wled._tcp.local". Changing the kind
  // therefore changes the instance name too.
  std::string service() const { return "_" + kind + "._tcp.local"; }
  std::string instanceName() const { return instance + "." + service(); }
};

std::string dotted(const IPv4& ip) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, ip.data(), text, sizeof text);
  return text;
}

// Accepts dotted IPv4 text only. The bytes are stored in network order, first octet first.
std::optional<IPv4> parseIP(const std::string& text) {
  IPv4 ip{};
  if (inet_pton(AF_INET, text.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

// Steady clock, so log times are not disturbed when the system time is set; they are not dates.
int64_t monoMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Builds a complete document from the kind, index, instance and address. These must be final
// before the call, because the values are copied in and do not follow later changes.
json::object defaultInfo(const Controller& c) {
  const bool tav = c.kind == "tavorinex";
  char mac[13];
  // Six fixed digits and six from the index fill the 12 characters before the terminator: index 10
  // of kind tavorinex gives "a0b1c200000a". The mask keeps larger indexes from growing past six
  // digits.
  std::snprintf(mac, sizeof mac, "%s%06zx", tav ? "a0b1c2" : "c8c9a3", c.index & 0xffffff);
  // The LED count varies with the index between 30 and 299; index 275 gives 30 + 5 = 35.
  json::object leds{
      {"count", 30 + c.index % 270}, {"pwr", 0}, {"fps", 42},     {"maxpwr", 850}, {"maxseg", 32},
      {"seglc", json::array{1}},     {"lc", 1},  {"rgbw", false}, {"wv", 0},       {"cct", 0}};
  return json::object{
      {"ver", tav ? "2.1.3" : "0.14.4"},
      {"vid", tav ? 2411020 : 2405180},
      {"leds", std::move(leds)},
      {"str", false},
      {"name", c.instance},
      {"udpport", 21324},
      {"live", false},
      {"liveseg", -1},
      {"lm", ""},
      {"lip", ""},
      {"ws", 0},
      {"fxcount", 187},
      {"palcount", 71},
      {"cpalcount", 0},
      {"wifi", json::object{{"bssid", "7C:10:C9:3A:5B:02"}, {"rssi", -58}, {"signal", 84}, {"channel", 6}}},
      {"fs", json::object{{"u", 12}, {"t", 983}, {"pmt", 0}}},
      {"ndc", 0},
      {"arch", "esp32"},
      {"core", "v4.4.7-dirty"},
      {"lwip", 0},
      {"freeheap", 176432},
      {"uptime", 86400 + c.index},
      {"time", "2024-6-1, 12:00:00"},
      {"opt", 79},
      {"brand", tav ? "Tavorinex" : "WLED"},
      {"product", tav ? "Strip Controller S1" : "FOSS"},
      {"mac", mac},
      {"ip", dotted(c.ip)},
  };
}

// "lamp" becomes "lamp.local", while a name that already has a dot is left as it is.
std::string hostFor(std::string text) {
  if (text.find('.') == std::string::npos) text += ".local";
  return text;
}

// Applies the members of `o` to `c`. Keys: kind, instance, host, ip, port,
// txt (array of strings), info (object; its members replace the defaults, a
// null member removes one), info_raw (string body), http (bool), http_status,
// http_delay_ms, delay ([min, max] ms), drop (0..1), drop_first, ptr_extras,
// a_extras, split, reply ("auto", "unicast", "multicast"), silent, ttl.
// Returns an error text, empty on success.
std::string configure(Controller& c, const json::object& o) {
  try {
    // Members are applied one by one in the object's order. An error stops the loop, and what was
    // applied before it stays applied.
    for (const auto& [key, value] : o) {
      if (key == "kind") {
        c.kind = std::string(value.as_string());
        if (c.kind != "tavorinex" && c.kind != "wled") return "kind must be tavorinex or wled";
      } else if (key == "instance") {
        c.instance = std::string(value.as_string());
      } else if (key == "host") {
        c.host = hostFor(std::string(value.as_string()));
      } else if (key == "ip") {
        auto ip = parseIP(std::string(value.as_string()));
        if (!ip) return "bad ip";
        c.ip = *ip;
      } else if (key == "port") {
        c.port = static_cast<uint16_t>(value.to_number<int64_t>());
      } else if (key == "txt") {
        c.txt.clear();
        for (const auto& s : value.as_array()) c.txt.emplace_back(s.as_string());
      } else if (key == "info") {
        // The merge is one level deep: giving "leds" replaces the whole nested object, not single
        // members of it.
        for (const auto& [k, v] : value.as_object()) {
          if (v.is_null()) {
            c.info.erase(k);
          } else {
            c.info[k] = v;
          }
        }
      } else if (key == "info_raw") {
        // Null takes the raw body away again, so the generated document is served once more.
        if (value.is_null()) {
          c.infoRaw.reset();
        } else {
          c.infoRaw = std::string(value.as_string());
        }
      } else if (key == "http") {
        c.http = value.as_bool();
      } else if (key == "http_status") {
        c.httpStatus = static_cast<unsigned>(value.to_number<int64_t>());
      } else if (key == "http_delay_ms") {
        c.httpDelayMs = static_cast<unsigned>(value.to_number<int64_t>());
      } else if (key == "delay") {
        const auto& a = value.as_array();
        c.delayMin = static_cast<unsigned>(a.at(0).to_number<int64_t>());
        c.delayMax = static_cast<unsigned>(a.at(1).to_number<int64_t>());
        // Raises the upper end rather than failing: [200, 50] becomes 200 to 200. An array with
        // fewer than two elements throws at at() above.
        if (c.delayMax < c.delayMin) c.delayMax = c.delayMin;
      } else if (key == "drop") {
        c.drop = value.to_number<double>();
      } else if (key == "drop_first") {
        c.dropFirst = static_cast<unsigned>(value.to_number<int64_t>());
      } else if (key == "ptr_extras") {
        c.ptrExtras = value.as_bool();
      } else if (key == "a_extras") {
        c.aExtras = value.as_bool();
      } else if (key == "split") {
        c.split = value.as_bool();
      } else if (key == "reply") {
        const std::string m(value.as_string());
        if (m == "auto") {
          c.reply = ReplyMode::automatic;
        } else if (m == "unicast") {
          c.reply = ReplyMode::unicast;
        } else if (m == "multicast") {
          c.reply = ReplyMode::multicast;
        } else {
          return "reply must be auto, unicast or multicast";
        }
      } else if (key == "silent") {
        c.silent = value.as_bool();
      } else if (key == "ttl") {
        c.ttl = static_cast<uint32_t>(value.to_number<int64_t>());
      } else {
        // Unknown keys are refused so that a misspelt setting does not pass unnoticed.
        return "unknown key " + std::string(key);
      }
    }
  } catch (const std::exception& e) {
    // The JSON accessors throw on a value of the wrong kind; here that becomes an ordinary error
    // text for the caller.
    return e.what();
  }
  return {};
}

// Owns all shared state: the controllers, the sockets and the counters. Every handler and
// coroutine runs on the one thread inside io.run(), so nothing is locked, and a handler that
// blocks holds up all the others. They keep pointers to this object, so it must not move and must
// outlive the run.
struct Sim {
  // Declared first so that it is destroyed last: the descriptor and acceptors below must be gone
  // before their io_context.
  asio::io_context io;
  std::vector<Controller> controllers;
  // Must be rebuilt with index() whenever an address changes, or lookups go to the former owner.
  std::map<uint32_t, size_t> byIP;  // address in network order -> index
  std::string interface;
  unsigned ifindex = 0;
  int udpFd = -1;
  std::unique_ptr<asio::posix::stream_descriptor> udpWatch;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Null means logging is off.
  FILE* log = nullptr;
  // A fixed seed makes drops and delays repeat from run to run, provided the queries arrive in the
  // same order.
  std::mt19937 rng{1};
  uint64_t seq = 0;
  // `answers` counts datagrams sent, not questions answered, so a split response adds several, and
  // announcements count as well.
  uint64_t queries = 0, answers = 0, httpRequests = 0;

  void logLine(const std::string& line) {
    if (log == nullptr) return;
    std::fputs(line.c_str(), log);
    std::fputc('\n', log);
    // Flushed line by line so that a program following the file sees each entry at once.
    std::fflush(log);
  }

  uint32_t key(const IPv4& ip) const {
    uint32_t k;
    // Copies the bytes unchanged, which gives the same value as the s_addr of a received packet;
    // onDatagram depends on this match.
    std::memcpy(&k, ip.data(), 4);
    return k;
  }

  void index() {
    byIP.clear();
    // If two controllers have the same address, the later one takes direct queries and HTTP, while
    // multicast queries still reach both.
    for (auto& c : controllers) byIP[key(c.ip)] = c.index;
  }

  // Sends one datagram from `from` (a controller address) to `to`.
  void send(const std::vector<uint8_t>& data, const IPv4& from, const sockaddr_in& to, bool multicast) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // sendmsg takes non-const pointers but does not write through the name or data pointers, hence
    // the const_casts.
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    // A multicast datagram is tied to the configured interface; for unicast, 0 leaves the choice
    // to routing. The spec_dst field set next becomes the packet's source address.
    pi.ipi_ifindex = multicast ? static_cast<int>(ifindex) : 0;
    std::memcpy(&pi.ipi_spec_dst, from.data(), 4);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    // Retries while buffers are full, with waits of up to 10 ms each. During that time no other
    // handler runs; other errors give up at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (sendmsg(udpFd, &msg, 0) >= 0) {
        ++answers;
        return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return;
      pollfd p{udpFd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }

  // Names the records a controller owns, so that answers can be collected and compared before
  // anything is encoded.
  enum Rec { recPTR, recSRV, recTXT, recA };

  void write(Writer& w, const Controller& c, Rec r, bool legacy, uint32_t ttl) {
    // Unique records carry the cache-flush bit in multicast responses.
    const uint16_t unique = legacy ? 1 : 0x8001;
    // A conventional resolver gets no later updates, so its copy is kept short-lived: 120 is cut
    // to 10, and 0 to 10 pass unchanged.
    if (legacy && ttl > 10) ttl = 10;
    switch (r) {
      case recPTR:
        // No cache-flush bit here even in multicast, because every controller of the kind has a
        // PTR under the same service name and the bit would evict theirs.
        w.ptr(c.service(), 1, ttl, c.instanceName());
        break;
      case recSRV:
        w.srv(c.instanceName(), unique, ttl, c.port, c.host);
        break;
      case recTXT:
        w.txt(c.instanceName(), unique, ttl, c.txt);
        break;
      case recA:
        w.a(c.host, unique, ttl, c.ip);
        break;
    }
  }

  // The datagrams of one response: all records in one, or one per record.
  std::vector<std::vector<uint8_t>> response(const Controller& c, uint16_t id, bool legacy,
                                             const std::vector<Question>& echo,
                                             const std::vector<Rec>& answer, const std::vector<Rec>& extra,
                                             uint32_t ttl) {
    std::vector<std::vector<uint8_t>> out;
    // Every datagram needs a fresh header. The legacy form carries the client's ID and its matched
    // questions, the mDNS form ID 0 and no questions.
    auto start = [&] {
      Writer w(legacy ? id : 0, 0x8400);
      if (legacy) {
        for (const auto& q : echo) w.question(q);
      }
      return w;
    };
    if (!c.split) {
      Writer w = start();
      for (Rec r : answer) write(w, c, r, legacy, ttl);
      // Switches the section being counted, so no answer may be written after it.
      w.startAdditional();
      for (Rec r : extra) write(w, c, r, legacy, ttl);
      out.push_back(w.finish());
      return out;
    }
    for (Rec r : answer) {
      Writer w = start();
      write(w, c, r, legacy, ttl);
      out.push_back(w.finish());
    }
    // Extras in split mode travel in messages that have an empty answer section.
    for (Rec r : extra) {
      Writer w = start();
      w.startAdditional();
      write(w, c, r, legacy, ttl);
      out.push_back(w.finish());
    }
    return out;
  }

  static void addOnce(std::vector<Rec>& list, Rec r) {
    for (Rec x : list) {
      if (x == r) return;
    }
    list.push_back(r);
  }

  // What controller `c` answers to `q`, sent after its delay.
  void answer(Controller& c, const Query& q, const sockaddr_in& from) {
    // Checked before anything else, so a silent controller uses up no drop and draws no random
    // number.
    if (c.silent) return;
    // DNS names compare without regard to case, so both sides are lower-cased; the records
    // themselves keep the configured spelling.
    const std::string service = lower(c.service());
    const std::string instance = lower(c.instanceName());
    const std::string host = lower(c.host);
    std::vector<Rec> ans, extra;
    std::vector<Question> matched;
    bool unicastAsked = false;
    for (const auto& question : q.questions) {
      const std::string name = lower(question.name);
      const uint16_t t = question.type;
      const size_t before = ans.size();
      // Extras are gathered separately here, because whether they are needed is known only after
      // the last question.
      if (name == service && (t == kPTR || t == kANY)) {
        addOnce(ans, recPTR);
        if (c.ptrExtras) {
          addOnce(extra, recSRV);
          addOnce(extra, recTXT);
        }
        if (c.aExtras) addOnce(extra, recA);
      } else if (name == instance) {
        // An ANY question for the instance yields both SRV and TXT; the A record goes along only
        // when SRV does, since SRV names the host.
        if (t == kSRV || t == kANY) addOnce(ans, recSRV);
        if (t == kTXT || t == kANY) addOnce(ans, recTXT);
        if ((t == kSRV || t == kANY) && c.aExtras) addOnce(extra, recA);
      } else if (name == host && (t == kA || t == kANY)) {
        addOnce(ans, recA);
      }
      // A question counts as matched only if it added a record; the matched ones are echoed to
      // legacy clients and may ask for unicast through the top class bit.
      if (ans.size() != before) {
        matched.push_back(question);
        if ((question.klass & 0x8000) != 0) unicastAsked = true;
      }
    }
    if (ans.empty()) return;
    std::vector<Rec> additional;
    // A record that is already an answer is not repeated as an extra: answers PTR, TXT with extras
    // SRV, TXT, A leave SRV, A.
    for (Rec r : extra) {
      bool inAnswer = false;
      for (Rec x : ans) inAnswer = inAnswer || x == r;
      if (!inAnswer) additional.push_back(r);
    }
    // Comes after matching, so unrelated queries do not use up the count.
    if (c.dropFirst > 0) {
      --c.dropFirst;
      return;
    }
    // With drop at 0 the generator is not touched, which keeps the delays of a seeded run
    // unaffected.
    if (c.drop > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < c.drop) return;

    // A query from a port other than 5353 gets a conventional unicast reply
    // (ID and questions echoed); one from 5353 asking for unicast gets a
    // unicast mDNS reply; everything else goes to the group.
    const bool legacyPort = ntohs(from.sin_port) != 5353;
    bool unicast = legacyPort || unicastAsked;
    if (c.reply == ReplyMode::unicast) unicast = true;
    if (c.reply == ReplyMode::multicast) unicast = false;
    // Requires both conditions: with replies forced to multicast, even a query from another port
    // gets the plain mDNS form.
    const bool legacy = unicast && legacyPort;
    sockaddr_in to = from;
    if (!unicast) to = groupAddress();
    auto datagrams = response(c, q.id, legacy, matched, ans, additional, c.ttl);
    // Each controller draws its own delay, which spreads the replies to one multicast query over
    // time.
    const unsigned delay = std::uniform_int_distribution<unsigned>(c.delayMin, c.delayMax)(rng);
    const IPv4 source = c.ip;
    // Shared with its own handler, which keeps it alive until it fires. The handler also owns the
    // finished datagrams, so later changes to the controller do not reach them.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay));
    timer->async_wait([this, timer, datagrams = std::move(datagrams), source, to, unicast](auto) {
      for (const auto& d : datagrams) send(d, source, to, !unicast);
    });
  }

  static sockaddr_in groupAddress() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(0xE00000FB);
    return to;
  }

  // Unsolicited multicast of every record of `c` with `ttl` (0: goodbye).
  void announce(const Controller& c, uint32_t ttl) {
    // The copy switches splitting off without touching the real controller, so all four records
    // leave in one datagram, at once and even if the controller is silent.
    Controller copy = c;
    copy.split = false;
    auto datagrams = response(copy, 0, false, {}, {recPTR, recSRV, recTXT, recA}, {}, ttl);
    for (const auto& d : datagrams) send(d, c.ip, groupAddress(), true);
  }

  void onDatagram(const uint8_t* data, size_t n, const sockaddr_in& from, const in_addr* dst) {
    auto q = readQuery(std::span<const uint8_t>(data, n));
    if (!q) return;
    ++queries;
    // Numbers the query, not the question: log lines of one query share the number and the time.
    ++seq;
    char src[INET_ADDRSTRLEN], dstText[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    if (dst != nullptr) inet_ntop(AF_INET, dst, dstText, sizeof dstText);
    const int64_t now = monoMillis();
    for (const auto& question : q->questions) {
      logLine("q " + std::to_string(seq) + " " + std::to_string(now) + " " + src + ":" +
              std::to_string(ntohs(from.sin_port)) + " " + dstText + " " + std::to_string(question.type) +
              " " + std::to_string(question.klass) + " " + question.name);
    }
    // A query sent to one controller's own address is for that one alone.
    if (dst != nullptr) {
      uint32_t k;
      std::memcpy(&k, dst, 4);
      // The multicast group address is not in the map, so multicast queries fall through to the
      // loop over all controllers.
      if (auto it = byIP.find(k); it != byIP.end()) {
        answer(controllers[it->second], *q, from);
        return;
      }
    }
    for (auto& c : controllers) answer(c, *q, from);
  }

  void receive() {
    // The wait reports readiness without reading and fires once, so the handler arms it again at
    // its end. An error, such as cancellation, ends the cycle.
    udpWatch->async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
      if (ec) return;
      std::vector<uint8_t> buffer(65536);
      for (;;) {
        // Built anew for each datagram because recvmsg overwrites the name and control lengths
        // with what it received.
        sockaddr_in from{};
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(udpFd, &msg, MSG_DONTWAIT);
        // MSG_DONTWAIT makes an empty socket fail instead of block; that is the normal way out.
        if (n < 0) break;
        const in_addr* dst = nullptr;
        in_pktinfo pi;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
          if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            // Copied out since the control data need not be aligned for in_pktinfo. `dst` then
            // points at `pi`, which lives until onDatagram returns.
            std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
            dst = &pi.ipi_addr;
          }
        }
        onDatagram(buffer.data(), static_cast<size_t>(n), from, dst);
      }
      receive();
    });
  }

  // Opens, configures and binds the socket, joins the group and starts the receive cycle.
  // Interface lookup, socket, bind and join are checked; the other options are set without
  // checking. The controllers may be empty, but `interface` must be set.
  std::string openUdp() {
    ifindex = if_nametoindex(interface.c_str());
    if (ifindex == 0) return "no interface " + interface;
    udpFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udpFd < 0) return "socket failed";
    // 8388608 bytes each way. The FORCE variants pass the system limit but need a privilege;
    // without it the sizes stay as they were.
    const int on = 1, off = 0, big = 8 << 20;
    setsockopt(udpFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(udpFd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(udpFd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(udpFd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    // Without this option the destination address would be unknown and every query would go to all
    // controllers.
    setsockopt(udpFd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // The simulator's multicasts are not looped back, so it does not receive its own answers, and
    // neither do other programs on this host.
    setsockopt(udpFd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    const int ttl = 255;
    setsockopt(udpFd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    if (bind(udpFd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "bind 5353 failed";
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = htonl(0xE00000FB);
    // Joining by index ties membership to the configured interface even if the host has several.
    mreq.imr_ifindex = static_cast<int>(ifindex);
    if (setsockopt(udpFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return "join failed";
    ip_mreqn mif{};
    mif.imr_ifindex = static_cast<int>(ifindex);
    setsockopt(udpFd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
    // From here the descriptor owns the socket and closes it; udpFd remains as a plain handle for
    // sendmsg and recvmsg.
    udpWatch = std::make_unique<asio::posix::stream_descriptor>(io, udpFd);
    receive();
    return {};
  }

  std::string infoBody(const Controller& c) {
    if (c.infoRaw) return *c.infoRaw;
    return json::serialize(c.info);
  }

  asio::awaitable<void> serveHttp(tcp::socket sock) {
    try {
      std::string request;
      char chunk[2048];
      // Headers may arrive in pieces, so the whole text is searched after each read. The size
      // limit stops a client that sends no blank line.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        auto [ec, n] =
            co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        request.append(chunk, n);
      }
      boost::system::error_code ec;
      const auto local = sock.local_endpoint(ec);
      const auto remote = sock.remote_endpoint(ec);
      if (ec) co_return;
      const auto bytes = local.address().to_v4().to_bytes();
      // The address the client dialled identifies the controller, as the listeners accept on all
      // local addresses.
      auto it = byIP.find(key(IPv4{bytes[0], bytes[1], bytes[2], bytes[3]}));
      std::istringstream line(request.substr(0, request.find("\r\n")));
      std::string method, target;
      line >> method >> target;
      // Requests are counted and logged even when no controller answers them below.
      ++httpRequests;
      logLine("http " + std::to_string(monoMillis()) + " " + remote.address().to_string() + " " +
              local.address().to_string() + ":" + std::to_string(local.port()) + " " + method + " " + target);
      if (it == byIP.end()) co_return;
      Controller& c = controllers[it->second];
      // A listener exists for each port used by anyone, so the controller's own port must be
      // checked; on a mismatch the connection just closes.
      if (!c.http || c.port != local.port()) co_return;
      // The coroutine suspends here and other work goes on. The reference `c` stays valid because
      // the vector no longer grows once the io_context runs.
      if (c.httpDelayMs > 0) {
        asio::steady_timer wait(io, std::chrono::milliseconds(c.httpDelayMs));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      unsigned status = 404;
      std::string body = "Not Found";
      std::string type = "text/plain";
      // Allows a query string but not a longer path: "/json/info?a" matches, "/json/infox" does
      // not.
      if (target == "/json/info" || target.rfind("/json/info?", 0) == 0) {
        status = c.httpStatus;
        body = infoBody(c);
        type = "application/json";
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") +
                          "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
      // HEAD gets the same headers, including the length the body would have, but no body.
      if (method != "HEAD") reply += body;
      // `reply` lives in the coroutine frame and so outlasts the write. A failed write is returned
      // as a value and ignored, since the connection ends anyway.
      co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      sock.shutdown(tcp::socket::shutdown_both, ec);
    } catch (...) {
    }
  }

  // Holds a reference across every wait, so the acceptor must stay in place; `acceptors` keeps it
  // on the heap, where growth of the vector does not move it.
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A lasting accept error would otherwise turn this into a busy loop.
        asio::steady_timer pause(io, 50ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(io, serveHttp(std::move(sock)), asio::detached);
    }
  }

  std::string openHttp() {
    std::vector<uint16_t> ports;
    // Ports are gathered once, so a port first given later by "set" has no listener.
    for (const auto& c : controllers) {
      if (std::find(ports.begin(), ports.end(), c.port) == ports.end()) ports.push_back(c.port);
    }
    for (uint16_t port : ports) {
      auto acceptor = std::make_unique<tcp::acceptor>(io);
      boost::system::error_code ec;
      acceptor->open(tcp::v4(), ec);
      // Allows a restart while old connections on the port are still in TIME_WAIT.
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(tcp::endpoint(tcp::v4(), port), ec);
      if (!ec) acceptor->listen(4096, ec);
      if (ec) return "http port " + std::to_string(port) + ": " + ec.message();
      asio::co_spawn(io, acceptLoop(*acceptor), asio::detached);
      acceptors.push_back(std::move(acceptor));
    }
    return {};
  }

  // Selects controllers: "all", an index, an address or an instance name.
  std::vector<size_t> select(const std::string& sel) {
    // The forms are tried in a fixed order and the first that fits decides: an instance named "12"
    // is taken as index 12. No match gives an empty list, which `command` reports as an error.
    std::vector<size_t> out;
    if (sel == "all") {
      for (const auto& c : controllers) out.push_back(c.index);
      return out;
    }
    if (auto ip = parseIP(sel)) {
      if (auto it = byIP.find(key(*ip)); it != byIP.end()) out.push_back(it->second);
      return out;
    }
    if (!sel.empty() && sel.find_first_not_of("0123456789") == std::string::npos) {
      const size_t i = std::stoul(sel);
      if (i < controllers.size()) out.push_back(i);
      return out;
    }
    // The comparison is case-sensitive, and all controllers with that name are returned.
    for (const auto& c : controllers) {
      if (c.instance == sel) out.push_back(c.index);
    }
    return out;
  }

  // One control command; the reply line starts with "ok" or "error".
  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, sel;
    in >> verb;
    // "ping" and "stats" concern no controller, so they are handled before a selector is read.
    if (verb == "ping") return "ok";
    if (verb == "stats") {
      return "ok " + json::serialize(
                         json::object{{"queries", queries}, {"answers", answers}, {"http", httpRequests}});
    }
    in >> sel;
    const auto chosen = select(sel);
    if (chosen.empty()) return "error no such controller";
    std::string rest;
    // Everything after the selector stays together, because the JSON for "set" may contain spaces.
    std::getline(in, rest);
    if (verb == "silence" || verb == "resume") {
      for (size_t i : chosen) controllers[i].silent = verb == "silence";
      return "ok";
    }
    if (verb == "goodbye" || verb == "announce") {
      // TTL 0 tells listeners to forget the records. It does not silence the controller, which
      // still answers later questions.
      for (size_t i : chosen) announce(controllers[i], verb == "goodbye" ? 0 : controllers[i].ttl);
      return "ok";
    }
    if (verb == "set") {
      boost::system::error_code ec;
      const json::value v = json::parse(rest, ec);
      if (ec || !v.is_object()) return "error set needs a JSON object";
      // Controllers are changed in turn; an error ends the command, and those handled earlier keep
      // their new settings.
      for (size_t i : chosen) {
        const IPv4 before = controllers[i].ip;
        if (auto err = configure(controllers[i], v.as_object()); !err.empty()) return "error " + err;
        // Rebuilding at once lets the next query or connection find the controller under its new
        // address.
        if (controllers[i].ip != before) index();
      }
      return "ok";
    }
    if (verb == "info") {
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

  asio::awaitable<void> controlSession(asio::local::stream_protocol::socket sock) {
    // Kept across commands because a read may bring in more than one line; what follows the
    // newline waits for the next round.
    asio::streambuf buf;
    for (;;) {
      // `n` counts up to and including the first newline, which is exactly what is copied and
      // consumed.
      auto [ec, n] = co_await asio::async_read_until(sock, buf, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string line(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<long>(n));
      buf.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::string reply;
      // An exception, such as a number too large for stoul, becomes an error reply and the session
      // goes on.
      try {
        reply = command(line) + "\n";
      } catch (const std::exception& e) {
        reply = std::string("error ") + e.what() + "\n";
      }
      auto [wec, wn] =
          co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::awaitable<void> controlLoop(asio::local::stream_protocol::acceptor& acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, controlSession(std::move(sock)), asio::detached);
    }
  }
};

// Its result, 2, is returned by `run` and `main` as the exit status.
int usage(const char* error) {
  std::cerr
      << "tf-simulator: " << error << "\n"
      << "usage: tf-simulator --interface IF [--count N --first-ip A.B.C.D] [--kind mixed|tavorinex|wled]\n"
         "       [--devices FILE] [--port P] [--delay MIN-MAX] [--drop P] [--reply auto|unicast|multicast]\n"
         "       [--split] [--no-extras] [--seed N] [--log FILE] [--control PATH]\n";
  return 2;
}

int run(int argc, char** argv) {
  Sim sim;
  size_t count = 0;
  IPv4 first{10, 232, 0, 1};
  std::string kind = "mixed", devicesFile, logFile, controlPath;
  // Options are collected under the same keys as device JSON, so `configure` checks both. They
  // also apply to controllers from the devices file, whose own members come later and win.
  json::object defaults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Steps `i` past the value so the loop does not read it as an option. The exception for a
    // missing value is caught in `main`.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--interface") {
      sim.interface = value();
    } else if (arg == "--count") {
      count = std::stoul(value());
    } else if (arg == "--first-ip") {
      auto ip = parseIP(value());
      if (!ip) return usage("bad --first-ip");
      first = *ip;
    } else if (arg == "--kind") {
      kind = value();
    } else if (arg == "--devices") {
      devicesFile = value();
    } else if (arg == "--port") {
      defaults["port"] = std::stoi(value());
    } else if (arg == "--delay") {
      const std::string v = value();
      const size_t dash = v.find('-');
      const int lo = std::stoi(v.substr(0, dash));
      // "20-120" gives 20 and 120; "50" has no dash and gives 50 for both ends.
      const int hi = dash == std::string::npos ? lo : std::stoi(v.substr(dash + 1));
      defaults["delay"] = json::array{lo, hi};
    } else if (arg == "--drop") {
      defaults["drop"] = std::stod(value());
    } else if (arg == "--reply") {
      defaults["reply"] = value();
    } else if (arg == "--split") {
      defaults["split"] = true;
    } else if (arg == "--no-extras") {
      defaults["ptr_extras"] = false;
      defaults["a_extras"] = false;
    } else if (arg == "--seed") {
      sim.rng.seed(static_cast<unsigned>(std::stoul(value())));
    } else if (arg == "--log") {
      logFile = value();
    } else if (arg == "--control") {
      controlPath = value();
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (sim.interface.empty()) return usage("--interface is required");

  // Builds one controller in layers: generated values, then command-line defaults, then the
  // object's own members. The order matters because later values are derived from earlier ones,
  // and the controller is stored only if every step succeeds.
  auto add = [&](const json::object& o, std::string_view generatedKind) -> std::string {
    Controller c;
    c.index = sim.controllers.size();
    c.kind = std::string(generatedKind);
    // The kind is read ahead of the rest because the generated name and TXT strings depend on it.
    if (const auto* k = o.if_contains("kind")) c.kind = std::string(k->as_string());
    if (c.kind != "tavorinex" && c.kind != "wled") return "kind must be tavorinex or wled";
    char name[64];
    std::snprintf(name, sizeof name, "%s-%04zu", c.kind == "tavorinex" ? "Tavorinex" : "WLED", c.index);
    c.instance = name;
    c.host = lower(name) + ".local";
    uint32_t n = ntohl(sim.key(first)) + static_cast<uint32_t>(c.index);
    n = htonl(n);
    std::memcpy(c.ip.data(), &n, 4);
    c.txt = {"txtvers=1", "fw=" + std::string(c.kind == "tavorinex" ? "2.1.3" : "0.14.4")};
    if (auto err = configure(c, defaults); !err.empty()) return err;
    // The default document follows the name and address chosen above.
    json::object given;
    // Only the members that defaultInfo uses are applied first. The full object follows
    // afterwards, so its "info" entries are merged over the finished default document.
    if (const auto* v = o.if_contains("instance")) given["instance"] = *v;
    if (const auto* v = o.if_contains("ip")) given["ip"] = *v;
    if (const auto* v = o.if_contains("kind")) given["kind"] = *v;
    if (auto err = configure(c, given); !err.empty()) return err;
    // Rebuilt from the final instance name: "Living Room" gives "living-room.local". A host in the
    // object is set by the last `configure` call instead.
    if (!o.contains("host")) {
      std::string h;
      for (char ch : lower(c.instance)) h.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-');
      c.host = h + ".local";
    }
    c.info = defaultInfo(c);
    if (auto err = configure(c, o); !err.empty()) return err;
    sim.controllers.push_back(std::move(c));
    return {};
  };

  // Generated controllers come first, so those from the devices file take the indexes, and by
  // default the addresses, after them.
  for (size_t i = 0; i < count; ++i) {
    const std::string k = kind == "mixed" ? (i % 2 == 0 ? "tavorinex" : "wled") : kind;
    if (auto err = add({}, k); !err.empty()) return usage(err.c_str());
  }
  if (!devicesFile.empty()) {
    std::ifstream in(devicesFile);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    // A file that cannot be opened leaves the text empty, which fails to parse and ends in the
    // same message.
    const json::value v = json::parse(text.str(), ec);
    if (ec || !v.is_array()) return usage("--devices must name a JSON array of objects");
    for (const auto& o : v.as_array()) {
      if (!o.is_object()) return usage("--devices must name a JSON array of objects");
      if (auto err = add(o.as_object(), "tavorinex"); !err.empty()) return usage(err.c_str());
    }
  }
  // Must follow the last `add` and precede the sockets, since queries and connections are routed
  // through the map.
  sim.index();

  if (!logFile.empty()) {
    sim.log = std::fopen(logFile.c_str(), "a");
    if (sim.log == nullptr) return usage("cannot open --log file");
  }
  // Opening the sockets only queues work; no handler is served before io.run(), by which time
  // everything is in place.
  if (auto err = sim.openUdp(); !err.empty()) return usage(err.c_str());
  if (auto err = sim.openHttp(); !err.empty()) return usage(err.c_str());
  std::unique_ptr<asio::local::stream_protocol::acceptor> control;
  // Removing a leftover socket file first lets the bind succeed. The acceptor is held here for the
  // whole run because controlLoop keeps a reference to it.
  if (!controlPath.empty()) {
    ::unlink(controlPath.c_str());
    control = std::make_unique<asio::local::stream_protocol::acceptor>(
        sim.io, asio::local::stream_protocol::endpoint(controlPath));
    asio::co_spawn(sim.io, sim.controlLoop(*control), asio::detached);
  }
  asio::signal_set stop(sim.io, SIGINT, SIGTERM);
  // Stopping makes io.run() return, so the socket file is removed on a normal signal.
  stop.async_wait([&](auto, int) { sim.io.stop(); });
  // std::endl flushes, so a program waiting on a pipe gets the line before the loop starts.
  std::cout << "ready" << std::endl;
  sim.io.run();
  if (!controlPath.empty()) ::unlink(controlPath.c_str());
  return 0;
}

}  // namespace sim

int main(int argc, char** argv) {
  try {
    return sim::run(argc, argv);
  } catch (const std::exception& e) {
    // Failures thrown during startup, such as a value std::stoi cannot read, end as a usage
    // message too.
    return sim::usage(e.what());
  }
}
