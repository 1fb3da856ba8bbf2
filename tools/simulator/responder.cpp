// The mDNS responder: answers questions for each controller's service type,
// instance and host as an RFC 6762 responder does. One UDP socket on port
// 5353; replies leave from each controller's own address through IP_PKTINFO.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cstring>
#include <memory>

#include "dns.h"
#include "simulator.h"

namespace sim {

namespace asio = boost::asio;

namespace {

enum Rec { recPTR, recSRV, recTXT, recA };

sockaddr_in groupAddress() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = htonl(0xE00000FB);
  return to;
}

// Sends one datagram from `from` (a controller address) to `to`.
void send(Sim& sim, const std::vector<uint8_t>& data, const IPv4& from, const sockaddr_in& to,
          bool multicast) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  // The CMSG macros treat this buffer as a cmsghdr, so it needs that type's alignment; zeroing it
  // also clears the padding.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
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
  // Multicast must name the interface, while index 0 leaves a unicast route to the kernel. On
  // sending, ipi_spec_dst is the source address, which is how one socket speaks for every
  // controller.
  pi.ipi_ifindex = multicast ? static_cast<int>(sim.ifindex) : 0;
  std::memcpy(&pi.ipi_spec_dst, from.data(), 4);
  std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
  // A full send buffer is waited out, at most 10 ms a time and 100 times. This blocks the calling
  // thread; any other error drops the datagram silently.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (sendmsg(sim.udpFd, &msg, 0) >= 0) {
      ++sim.answers;
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return;
    pollfd p{sim.udpFd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

void write(Writer& w, const Controller& c, Rec r, bool legacy, uint32_t ttl) {
  // Unique records carry the cache-flush bit in multicast responses.
  const uint16_t unique = legacy ? 1 : 0x8001;
  // Legacy resolvers do not follow later mDNS updates, so their copy must expire soon: a TTL of
  // 120 becomes 10, one of 5 stays.
  if (legacy && ttl > 10) ttl = 10;
  switch (r) {
    case recPTR:
      // The PTR record keeps plain class 1 in both modes. All controllers of a kind share the
      // service name, and a cache-flush bit here would make listeners drop the other controllers'
      // entries.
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
                                           const std::vector<Question>& echo, const std::vector<Rec>& answer,
                                           const std::vector<Rec>& extra, uint32_t ttl) {
  std::vector<std::vector<uint8_t>> out;
  auto start = [&] {
    // 0x8400 marks an authoritative response. Multicast DNS uses ID 0, while a legacy client
    // matches the reply by its own ID and the echoed questions.
    Writer w(legacy ? id : 0, 0x8400);
    if (legacy) {
      for (const auto& q : echo) w.question(q);
    }
    return w;
  };
  if (!c.split) {
    Writer w = start();
    for (Rec r : answer) write(w, c, r, legacy, ttl);
    // Must come after the last answer and before the first extra, because the Writer counts the
    // records of the two sections separately.
    w.startAdditional();
    for (Rec r : extra) write(w, c, r, legacy, ttl);
    out.push_back(w.finish());
    return out;
  }
  // Split mode turns a PTR answer with SRV, TXT and A extras into four datagrams, answers first,
  // and each extra stays in the additional section.
  for (Rec r : answer) {
    Writer w = start();
    write(w, c, r, legacy, ttl);
    out.push_back(w.finish());
  }
  for (Rec r : extra) {
    Writer w = start();
    w.startAdditional();
    write(w, c, r, legacy, ttl);
    out.push_back(w.finish());
  }
  return out;
}

// Keeps first-seen order, so a record asked for by two questions is written once.
void addOnce(std::vector<Rec>& list, Rec r) {
  for (Rec x : list) {
    if (x == r) return;
  }
  list.push_back(r);
}

// What controller `c` answers to `q`, sent after its delay.
void answer(Sim& sim, Controller& c, const Query& q, const sockaddr_in& from) {
  if (c.silent) return;
  const std::string service = lower(c.service());
  const std::string instance = lower(c.instanceName());
  const std::string host = lower(c.host);
  std::vector<Rec> ans, extra;
  std::vector<Question> matched;
  bool unicastAsked = false;
  for (const auto& question : q.questions) {
    const std::string name = lower(question.name);
    const uint16_t t = question.type;
    // The size of `ans` shows below whether this question added a record. One that merely repeats
    // an earlier match is not echoed.
    const size_t before = ans.size();
    if (name == service && (t == kPTR || t == kANY)) {
      addOnce(ans, recPTR);
      if (c.ptrExtras) {
        addOnce(extra, recSRV);
        addOnce(extra, recTXT);
      }
      if (c.aExtras) addOnce(extra, recA);
    } else if (name == instance) {
      if (t == kSRV || t == kANY) addOnce(ans, recSRV);
      if (t == kTXT || t == kANY) addOnce(ans, recTXT);
      if ((t == kSRV || t == kANY) && c.aExtras) addOnce(extra, recA);
    } else if (name == host && (t == kA || t == kANY)) {
      addOnce(ans, recA);
    }
    if (ans.size() != before) {
      matched.push_back(question);
      if ((question.klass & 0x8000) != 0) unicastAsked = true;
    }
  }
  if (ans.empty()) return;
  // Extras are filtered after all questions are read, since a later one may ask for them directly.
  // Questions for PTR and SRV give answers PTR, SRV and leave TXT, A as additional.
  std::vector<Rec> additional;
  for (Rec r : extra) {
    bool inAnswer = false;
    for (Rec x : ans) inAnswer = inAnswer || x == r;
    if (!inAnswer) additional.push_back(r);
  }
  // Only a query this controller would have answered uses up a drop, and a forced drop takes no
  // random number.
  if (c.dropFirst > 0) {
    --c.dropFirst;
    return;
  }
  // The draw lies in [0, 1), so a probability of 1 drops every answer; with 0 nothing is drawn.
  if (c.drop > 0 && std::uniform_real_distribution<double>(0, 1)(sim.rng) < c.drop) return;

  // A query from a port other than 5353 gets a conventional unicast reply
  // (ID and questions echoed); one from 5353 asking for unicast gets a
  // unicast mDNS reply; everything else goes to the group.
  const bool legacyPort = ntohs(from.sin_port) != 5353;
  bool unicast = legacyPort || unicastAsked;
  if (c.reply == ReplyMode::unicast) unicast = true;
  if (c.reply == ReplyMode::multicast) unicast = false;
  // A forced multicast reply to a legacy port is not written in legacy form: it goes to the group
  // with ID 0 and no questions.
  const bool legacy = unicast && legacyPort;
  sockaddr_in to = from;
  if (!unicast) to = groupAddress();
  // The datagrams are built now and the source address is copied below, so changes to the
  // controller during the delay do not alter this reply.
  auto datagrams = response(c, q.id, legacy, matched, ans, additional, c.ttl);
  const unsigned delay = std::uniform_int_distribution<unsigned>(c.delayMin, c.delayMax)(sim.rng);
  const IPv4 source = c.ip;
  // The handler holds a reference to its own timer; without it the timer would be destroyed on
  // return and the wait cancelled.
  auto timer = std::make_shared<asio::steady_timer>(sim.io, std::chrono::milliseconds(delay));
  timer->async_wait([&sim, timer, datagrams = std::move(datagrams), source, to, unicast](auto) {
    for (const auto& d : datagrams) send(sim, d, source, to, !unicast);
  });
}

void onDatagram(Sim& sim, const uint8_t* data, size_t n, const sockaddr_in& from, const in_addr* dst) {
  auto q = readQuery(std::span<const uint8_t>(data, n));
  if (!q) return;
  ++sim.queries;
  ++sim.seq;
  char src[INET_ADDRSTRLEN], dstText[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
  if (dst != nullptr) inet_ntop(AF_INET, dst, dstText, sizeof dstText);
  const int64_t now = monoMillis();
  for (const auto& question : q->questions) {
    sim.logLine("q " + std::to_string(sim.seq) + " " + std::to_string(now) + " " + src + ":" +
                std::to_string(ntohs(from.sin_port)) + " " + dstText + " " + std::to_string(question.type) +
                " " + std::to_string(question.klass) + " " + question.name);
  }
  // A query sent to one controller's own address is for that one alone.
  if (dst != nullptr) {
    uint32_t k;
    std::memcpy(&k, dst, 4);
    // Multicast queries carry the group address as destination, which is not a controller's, so
    // they go on to the loop over all controllers.
    if (auto it = sim.byIP.find(k); it != sim.byIP.end()) {
      answer(sim, sim.controllers[it->second], *q, from);
      return;
    }
  }
  for (auto& c : sim.controllers) answer(sim, c, *q, from);
}

// Reads every waiting datagram whenever the socket is readable. The pending
// wait owns the descriptor (and so the socket) until the io_context ends.
void receive(Sim& sim, std::shared_ptr<asio::posix::stream_descriptor> watch) {
  watch->async_wait(asio::posix::stream_descriptor::wait_read, [&sim, watch](boost::system::error_code ec) {
    if (ec) return;
    std::vector<uint8_t> buffer(65536);
    // One wait may stand for many datagrams, so the socket is drained until recvmsg fails,
    // normally because nothing is left. The wait fires once and is armed again after the loop.
    for (;;) {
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
      const ssize_t n = recvmsg(sim.udpFd, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      const in_addr* dst = nullptr;
      // Declared outside the inner loop because `dst` points into it and is used after the loop.
      // Without a packet-info message `dst` stays null.
      in_pktinfo pi;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
          std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
          dst = &pi.ipi_addr;
        }
      }
      onDatagram(sim, buffer.data(), static_cast<size_t>(n), from, dst);
    }
    receive(sim, watch);
  });
}

}  // namespace

void announce(Sim& sim, const Controller& c, uint32_t ttl) {
  // Works on a copy so that all four records fit one datagram whatever the split setting. It sends
  // at once, without regard to silence, drops or delay.
  Controller copy = c;
  copy.split = false;
  auto datagrams = response(copy, 0, false, {}, {recPTR, recSRV, recTXT, recA}, {}, ttl);
  for (const auto& d : datagrams) send(sim, d, c.ip, groupAddress(), true);
}

std::string startResponder(Sim& sim) {
  sim.ifindex = if_nametoindex(sim.interface.c_str());
  if (sim.ifindex == 0) return "no interface " + sim.interface;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sim.udpFd = fd;
  // 8 << 20 is 8388608 bytes, room for bursts when many controllers are asked at once. The FORCE
  // options need a privilege, and their results are not checked, so without it the default sizes
  // remain.
  const int on = 1, off = 0, big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Lets this socket share port 5353 with another mDNS program on the host that also sets the
  // option.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  // Makes each received datagram report its destination address, which onDatagram needs to tell a
  // direct query from a multicast one.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  const int ttl = 255;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "bind 5353 failed";
  ip_mreqn mreq{};
  mreq.imr_multiaddr.s_addr = htonl(0xE00000FB);
  // Joins on the chosen interface rather than on the one the routing table would pick;
  // IP_MULTICAST_IF below does the same for sending.
  mreq.imr_ifindex = static_cast<int>(sim.ifindex);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return "join failed";
  ip_mreqn mif{};
  mif.imr_ifindex = static_cast<int>(sim.ifindex);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
  // The descriptor takes ownership of `fd` and closes it when the last pending wait is gone.
  receive(sim, std::make_shared<asio::posix::stream_descriptor>(sim.io, fd));
  return {};
}

}  // namespace sim
