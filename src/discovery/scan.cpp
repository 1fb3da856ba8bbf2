// The scan cycle: sockets per interface, the timed query schedule with its
// follow-up questions, offline marking, the info fetch, and the triggers.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <list>
#include <thread>
#include <utility>

#include "discovery/discovery.h"
#include "discovery/sockets.h"
#include "mdns/mdns.h"

namespace tf {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto queryPhase = 6s;
constexpr int fastIterations = 3;
constexpr auto fastPause = 700ms;
constexpr auto slowPause = 1500ms;
constexpr auto rescanPause = 25s;

std::string label(const ifaceSock& entry) {
  return entry.name + " (" + asio::ip::address_v4(entry.ip).to_string() + ")";
}

void spawnReader(asio::io_context& io, udp::socket& socket, State& st,
                 std::optional<std::vector<Subnet>> onLinkOnly, ReadCounts counts) {
  // A receive task that fails ends alone; nothing escapes into the cycle.
  asio::co_spawn(io, readLoop(socket, st, std::move(onLinkOnly), counts), [](const std::exception_ptr&) {});
}

// Runs `fn` on the cycle's I/O thread, which alone touches the sockets once
// it runs, and waits until it has finished.
template <class F>
void onIoThread(asio::io_context& io, F fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(io, [&] {
    try {
      fn();
    } catch (...) {
    }
    done.set_value();
  });
  finished.wait();
}

// An error's text as the report shows it: the system's words, without the
// line end and full stop some systems add.
template <class ErrorCode>
std::string sendErrorText(const ErrorCode& ec) {
  std::string text = ec.message();
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(ec.value()) : text;
}

// Counts one send (`ec` clear) or refusal on the interface's tally.
template <class ErrorCode>
void countSend(InterfaceTally& tally, const ErrorCode& ec) {
  if (ec) {
    ++tally.failed;
    tally.lastSend = sendErrorText(ec);
  } else {
    ++tally.sent;
    tally.lastSend = std::string();
  }
}

// Sends one query. A list of names too long for one datagram is sent again
// in halves, each of which is split the same way if it is still too long.
void sendQuery(ifaceSock& q, const std::vector<uint8_t>& message, std::span<const std::string> names,
               uint16_t qtype) {
  const udp::endpoint group(asio::ip::address_v4(mdnsGroup), mdnsPort);
  boost::system::error_code ec;
  q.conn->send_to(asio::buffer(message), group, 0, ec);
  const bool split = ec == asio::error::message_size && names.size() >= 2;
  if (!split) {
    countSend(*q.tally, ec);
    return;
  }
  const size_t half = names.size() / 2;
  for (const auto part : {names.first(half), names.subspan(half)}) {
    sendQuery(q, buildQuery(part, qtype), part, qtype);
  }
}

// What the tallies counted since the last call, which starts them from
// zero again. On the I/O thread, or once it has been joined.
std::vector<InterfaceTally> takeTallies(std::vector<InterfaceTally>& tallies) {
  std::vector<InterfaceTally> out;
  out.reserve(tallies.size());
  for (auto& t : tallies) {
    out.push_back(t);
    InterfaceTally zero;
    zero.name = t.name;
    zero.ip = t.ip;
    t = std::move(zero);
  }
  return out;
}

void addTallies(Record& r, const std::vector<InterfaceTally>& counted) {
  for (const auto& t : counted) addTally(r.network, t);
}

// Hands what the tallies counted to the record.
void reportTallies(State& st, const std::vector<InterfaceTally>& counted) {
  st.change([&](Record& r) {
    addTallies(r, counted);
    return false;  // not in the device list
  });
}

// Closes `socket`; its pending receive ends with operation_aborted.
void closeSocket(udp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

namespace {
CycleSteps realCycleSteps(const EndOfCycle& endOfCycle) { return {usableInterfaces, endOfCycle, queryPhase}; }

// One follow-up message: the largest a controller's responder is sure to take.
constexpr size_t maxFollowUpMessage = 9000;
constexpr size_t queryHeader = 12;

// The bytes one question adds to a query: the name, its type and class.
size_t questionSize(const std::string& name) {
  std::vector<uint8_t> wire;
  return encodeName(wire, name).size() + 4;
}

// Fills a message from `names` (sorted, distinct): first those after
// `cursor`, then from the start, as long as they fit; `cursor` moves to the
// last one taken.
std::vector<std::string> fill(const std::vector<std::string>& names, std::string& cursor, size_t& room) {
  std::vector<std::string> out;
  const auto from = std::upper_bound(names.begin(), names.end(), cursor);
  const size_t start = static_cast<size_t>(from - names.begin());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[(start + i) % names.size()];
    const size_t size = questionSize(name);
    if (size > room) break;
    room -= size;
    out.push_back(name);
  }
  if (!out.empty()) cursor = out.back();
  return out;
}

// Devices of this cycle first, then the rest; each group rotates on its own.
std::vector<std::string> pick(std::vector<std::string> fresh, std::vector<std::string> older,
                              std::string& cursor) {
  for (auto* list : {&fresh, &older}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  size_t room = maxFollowUpMessage - queryHeader;
  std::string freshCursor = cursor;
  std::vector<std::string> out = fill(fresh, freshCursor, room);
  std::string olderCursor = cursor;
  std::vector<std::string> more = fill(older, olderCursor, room);
  // A name asked as fresh is not asked again as older.
  for (auto& name : more) {
    if (!std::binary_search(fresh.begin(), fresh.end(), name)) out.push_back(std::move(name));
  }
  cursor = !more.empty() ? olderCursor : freshCursor;
  return out;
}

// The addresses of this cycle's interfaces are the computer's own: an A
// record naming one is not taken. They are the network report's interfaces.
void setOwnAddresses(State& st, const std::vector<ifaceSock>& entries) {
  std::vector<uint32_t> own;
  std::vector<InterfaceKey> keys;
  own.reserve(entries.size());
  keys.reserve(entries.size());
  for (const auto& e : entries) {
    own.push_back(asio::ip::address_v4(e.ip).to_uint());
    keys.push_back({e.name, own.back(), e.prefix});
  }
  st.change([&](Record& r) {
    r.ownAddresses = std::move(own);
    beginNetworkCycle(r.network, keys);
    return false;  // not shown
  });
}
}  // namespace

FollowUps selectFollowUps(std::vector<FollowUpCandidate> candidates, int64_t since, int64_t current,
                          FollowUpCursor& cursor) {
  std::vector<std::string> freshSrv, olderSrv, freshAddr, olderAddr;
  for (auto& c : candidates) {
    if (c.lastSeen < since) continue;
    const bool fresh = c.lastSeen >= current;
    if (c.host.empty()) {
      (fresh ? freshSrv : olderSrv).push_back(std::move(c.id));
    } else if (!c.hasIP) {
      (fresh ? freshAddr : olderAddr).push_back(std::move(c.host));
    }
  }
  FollowUps out;
  out.srv = pick(std::move(freshSrv), std::move(olderSrv), cursor.srv);
  out.addr = pick(std::move(freshAddr), std::move(olderAddr), cursor.addr);
  return out;
}

namespace {

// What a cycle starts from: its start time and where the follow-ups go on.
struct CycleStart {
  int64_t start = 0;
  // The start of the cycle before this one: the follow-ups ask only for
  // devices seen since.
  int64_t since = 0;
  FollowUpCursor cursor;
};

// Marks the query phase begun; nothing when another cycle is in it.
std::optional<CycleStart> beginQueryPhase(State& st) {
  int64_t start = 0;
  int64_t since = 0;
  // The follow-ups go on from where the last cycle's stopped: with more
  // names than one message holds, each cycle asks for the next ones.
  FollowUpCursor cursor;
  const bool started = st.change([&](Record& r) {
    if (r.scanning) return false;
    r.scanning = true;
    start = nowMillis();
    since = std::exchange(r.cycleStart, start);
    cursor = {r.followUpSrv, r.followUpAddr};
    return true;
  });
  if (!started) return std::nullopt;
  return CycleStart{start, since, std::move(cursor)};
}

// Ends the query phase on a way out that has not ended it.
struct EndQueryPhase {
  State& st;
  const bool& ended;
  ~EndQueryPhase() {
    if (ended) return;
    st.change([](Record& r) {
      r.scanning = false;
      return true;
    });
  }
};

// The sockets of one cycle, a query socket and a group listener per
// interface where they open, and the labels of the interfaces shown.
struct CycleSockets {
  std::list<ifaceSock> queries;
  std::list<udp::socket> listeners;
  std::vector<std::string> labels;
};

// Opens the sockets of `entries` and starts their receive tasks on `io`,
// each interface's counted in a tally of its own, added to `tallies`; `own`
// gets the entries' addresses. Neither may change while the tasks run.
void openSockets(asio::io_context& io, State& st, std::vector<ifaceSock> entries,
                 std::vector<InterfaceTally>& tallies, std::vector<uint32_t>& own, CycleSockets& sockets) {
  // Unicast answers are taken only from the links of the cycle's interfaces;
  // so are the listeners' datagrams where they cannot be bound to the group.
  std::vector<Subnet> links;
  links.reserve(entries.size());
  tallies.reserve(entries.size());
  for (const auto& entry : entries) {
    links.push_back({entry.ip, entry.prefix});
    InterfaceTally& tally = tallies.emplace_back();
    tally.name = entry.name;
    tally.ip = asio::ip::address_v4(entry.ip).to_uint();
    own.push_back(tally.ip);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    ifaceSock& entry = entries[i];
    entry.tally = &tallies[i];
    const ReadCounts counts{&tallies[i], &own};
    const std::string name = entry.name;
    std::error_code ec;
    if (auto socket = openQuerySocket(io, entry, ec)) {
      entry.conn = std::move(*socket);
      sockets.labels.push_back(label(entry));
      ifaceSock& kept = sockets.queries.emplace_back(std::move(entry));
      spawnReader(io, *kept.conn, st, links, counts);
    } else {
      // Nothing can be sent from it: as good as a refused send.
      countSend(tallies[i], ec);
    }
    if (auto listener = openGroupListener(io, name, ec)) {
      spawnReader(io, sockets.listeners.emplace_back(std::move(*listener)), st,
                  groupBindable ? std::nullopt : std::optional(links), counts);
    }
  }
}

// Stops and joins the I/O thread on every way out, before the sockets go.
struct JoinIo {
  asio::io_context& io;
  std::thread& thread;
  ~JoinIo() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// Runs `io` until it is stopped or out of work; a handler that throws
// does not end it.
std::thread startIoThread(asio::io_context& io) {
  return std::thread([&io] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
      }
    }
  });
}

// The interfaces the page shows: those whose query socket opened.
void showInterfaces(State& st, const std::vector<std::string>& labels) {
  st.change([&](Record& r) {
    std::optional<std::vector<std::string>> ifaces;
    if (!labels.empty()) ifaces = labels;
    if (r.ifaces == ifaces) return false;
    r.ifaces = std::move(ifaces);
    return true;
  });
}

// The devices still missing a host or an address.
std::vector<FollowUpCandidate> followUpCandidates(State& st) {
  std::vector<FollowUpCandidate> candidates;
  st.read([&](const Record& r) {
    for (const auto& [id, device] : r.devices) {
      if (device->Host.empty() || device->IP.empty()) {
        candidates.push_back({device->ID, device->Host, !device->IP.empty(), device->LastSeen});
      }
    }
  });
  return candidates;
}

// Asks for the services of the devices without a host, and for the
// addresses of the hosts without one.
void sendFollowUps(asio::io_context& io, std::list<ifaceSock>& queries, const FollowUps& ask) {
  const std::vector<std::string>& needSrv = ask.srv;
  const std::vector<std::string>& needAddr = ask.addr;
  if (!needSrv.empty() || !needAddr.empty()) {
    std::vector<uint8_t> srvQuery;
    std::vector<uint8_t> addrQuery;
    if (!needSrv.empty()) srvQuery = buildQuery(needSrv, typeANY);
    if (!needAddr.empty()) addrQuery = buildQuery(needAddr, typeA);
    onIoThread(io, [&] {
      for (auto& q : queries) {
        if (!needSrv.empty()) sendQuery(q, srvQuery, needSrv, typeANY);
        if (!needAddr.empty()) sendQuery(q, addrQuery, needAddr, typeA);
      }
    });
  }
}

// The timed schedule: the services asked on every interface, then the
// follow-ups, fast at first and slower after.
void runQueries(asio::io_context& io, std::list<ifaceSock>& queries, std::vector<InterfaceTally>& tallies,
                State& st, std::chrono::milliseconds phase, CycleStart& cycle) {
  static const std::vector<std::string> services = {"_tavorinex._tcp.local", "_wled._tcp.local"};
  const std::vector<uint8_t> mainQuery = buildQuery(services, typePTR);
  const auto deadline = Clock::now() + phase;
  const int64_t since = cycle.since;

  for (int k = 0; Clock::now() < deadline; ++k) {
    std::vector<InterfaceTally> counted;
    onIoThread(io, [&] {
      counted = takeTallies(tallies);
      for (auto& q : queries) sendQuery(q, mainQuery, services, typePTR);
    });
    // The last round's counts: the report follows the cycle as it goes.
    reportTallies(st, counted);
    sendFollowUps(io, queries, selectFollowUps(followUpCandidates(st), since, cycle.start, cycle.cursor));
    std::this_thread::sleep_for(k < fastIterations ? fastPause : slowPause);
  }
}

// Devices not heard from this cycle go offline; the follow-up cursor is kept
// for the next cycle; the network report adds `counted` and decides its cause.
void finishQueryPhase(State& st, CycleStart& cycle, const std::vector<InterfaceTally>& counted) {
  st.change([&](Record& r) {
    for (auto& [id, device] : r.devices) {
      if (device->LastSeen < cycle.start) device->Online = false;
    }
    addTallies(r, counted);
    // Only when no controller was heard by mDNS is the whole list copied.
    endNetworkCycle(r.network, !r.devices.empty() || !copyList(r).devices.empty());
    r.scanning = false;
    r.lastScan = nowMillis();
    r.followUpSrv = std::move(cycle.cursor.srv);
    r.followUpAddr = std::move(cycle.cursor.addr);
    return true;
  });
}

}  // namespace

void scan(State& st, const EndOfCycle& endOfCycle) { scanWith(st, realCycleSteps(endOfCycle)); }

void scanWith(State& st, const CycleSteps& steps) {
  std::optional<CycleStart> cycle = beginQueryPhase(st);
  if (!cycle) return;
  // Whatever fails below, the query phase ends, so that the next cycle runs.
  bool queryPhaseEnded = false;
  const EndQueryPhase endQueryPhase{st, queryPhaseEnded};

  // What the receive tasks count, declared before them and their sockets so
  // that it outlives them.
  std::vector<InterfaceTally> tallies;
  std::vector<uint32_t> own;
  // Declared before the sockets, so that the sockets go first.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  CycleSockets sockets;
  std::list<ifaceSock>& queries = sockets.queries;

  std::vector<ifaceSock> entries;
  for (auto& a : steps.addresses()) entries.push_back({std::move(a.name), a.ip, std::nullopt, a.prefix});
  setOwnAddresses(st, entries);
  openSockets(io, st, std::move(entries), tallies, own, sockets);
  std::thread ioThread;
  const JoinIo joinIo{io, ioThread};
  ioThread = startIoThread(io);

  showInterfaces(st, sockets.labels);
  runQueries(io, queries, tallies, st, steps.queryPhase, *cycle);

  std::vector<InterfaceTally> counted;
  onIoThread(io, [&] {
    for (auto& q : queries) closeSocket(*q.conn);
    counted = takeTallies(tallies);
  });
  finishQueryPhase(st, *cycle, counted);
  // Read by the guard's destructor, which the analyser does not follow.
  queryPhaseEnded = true;  // NOLINT(clang-analyzer-deadcode.DeadStores)

  steps.fetch(st);

  onIoThread(io, [&] {
    for (auto it = sockets.listeners.rbegin(); it != sockets.listeners.rend(); ++it) closeSocket(*it);
  });
  work.reset();
  ioThread.join();
  // What the listeners heard during the fetch.
  reportTallies(st, takeTallies(tallies));
}

void startScan(State& st, EndOfCycle endOfCycle) {
  // Without a thread this press of the button does nothing.
  (void)runDetached([&st, endOfCycle = std::move(endOfCycle)] { scan(st, endOfCycle); });
}

void rescanLoop(State& st, const EndOfCycle& endOfCycle) {
  for (;;) {
    try {
      scan(st, endOfCycle);
    } catch (...) {
    }
    std::this_thread::sleep_for(rescanPause);
  }
}

}  // namespace tf
