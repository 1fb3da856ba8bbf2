// The info batch at scale: 1000 controllers, each a loopback port served by a
// child process that answers every request after a fixed delay. Measured in
// this process: wall time of one `fetchInfo`, CPU time, the most threads seen
// during the batch, and peak RSS growth (VmHWM after, less VmRSS before, with
// the peak reset through /proc/self/clear_refs). Also the decoder alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "info/info.h"

namespace {

// startServer opens this many ports and fillState reads `ports` by the same index, so both must
// keep using this one count.
constexpr int controllers = 1000;
constexpr int replyDelayMs = 100;  // every controller answers after this long

// A document shaped like a controller's: the six used members among others.
const std::string document =
    R"({"ver":"2.1.4","vid":2412010,"leds":{"count":144,"pwr":420,"fps":42,"maxpwr":850,"maxseg":32,)"
    R"("seglc":[1,1,3],"lc":1,"rgbw":false,"wv":0,"cct":0},"str":false,"name":"Kitchen shelf","udpport":21324,)"
    R"("live":false,"liveseg":-1,"lm":"","lip":"","ws":1,"fxcount":187,"palcount":71,"cpalcount":0,)"
    R"("wifi":{"bssid":"AA:BB:CC:DD:EE:FF","rssi":-61,"signal":78,"channel":6},"fs":{"u":24,"t":983,"pmt":0},)"
    R"("ndc":3,"arch":"esp32","core":"v3.3.6","freeheap":164532,"uptime":98211,"time":"2025-1-14, 19:02:11",)"
    R"("opt":79,"brand":"Tavorinex","product":"Strip Pro","mac":"a0b1c2d3e4f5","ip":"192.168.1.57"})";

// The length is the document's size in bytes, and the close header matches serve, which sends one
// answer per connection and then closes it.
std::string reply() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" + document;
}

// Must run before startServer, because the child inherits the limit and holds 1000 listeners plus
// a descriptor for each open connection. Nothing is checked here; if the hard limit is too low,
// startServer aborts when a socket cannot be opened.
void raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// The child: `controllers` listeners; each request is answered `delay` ms
// after its head arrived, then the connection is closed.
[[noreturn]] void serve(const std::vector<int>& listeners) {
  struct Conn {
    int fd;
    std::string head;
    // The default value, the clock's epoch, means that the request head is not complete yet.
    std::chrono::steady_clock::time_point due{};
  };
  const std::string answer = reply();
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    for (int l : listeners) fds.push_back({l, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    // With no answer pending, poll waits without limit for a connection or data.
    int timeout = -1;
    for (const auto& c : conns) {
      // Connections follow the listeners in the order of `conns`, so entry listeners.size() + i
      // belongs to conns[i]. One whose answer is pending asks for no events, otherwise unread
      // input would wake poll at once, again and again; hang-ups and errors are reported
      // regardless.
      fds.push_back({c.fd, static_cast<short>(c.due == decltype(c.due){} ? POLLIN : 0), 0});
      if (c.due != decltype(c.due){}) {
        // The cast drops fractions, so one is added to avoid waking before the answer is due: 99.4
        // ms left becomes 99, then 100. An overdue answer ends at 0 and poll returns at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count() + 1;
        const int wait = static_cast<int>(std::max<long>(left, 0));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) continue;
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // One connection is taken per listener and round; others waiting keep the listener readable,
      // so the next poll reports them.
      const int c = accept(listeners[i], nullptr, nullptr);
      if (c >= 0) conns.push_back({c, {}, {}});
    }
    now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      const size_t at = listeners.size() + i;
      // Connections accepted in this round have no entry in `fds` yet; the size check skips them
      // until the next poll.
      if (at < fds.size() && (fds[at].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[2048];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.head.append(buf, static_cast<size_t>(n));
        if (c.head.find("\r\n\r\n") != std::string::npos)
          c.due = now + std::chrono::milliseconds(replyDelayMs);
      }
      if (c.fd >= 0 && c.due != decltype(c.due){} && c.due <= now) {
        [[maybe_unused]] auto sent = send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(c.fd);
        c.fd = -1;
      }
    }
    // Closed connections are only marked with -1 in the loop and removed here, since erasing
    // earlier would shift the indices that tie `conns` to `fds`.
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
}

pid_t serverPid = -1;
std::vector<uint16_t> ports;

void startServer() {
  std::vector<int> listeners;
  for (int i = 0; i < controllers; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in `sa` is still 0, so the kernel picks a free one, which getsockname then reads
    // back.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0)
      std::abort();
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ports.push_back(ntohs(sa.sin_port));
    listeners.push_back(fd);
  }
  // The sockets already listen before the fork, so the parent can connect at once: early
  // connections wait in the backlog until the child polls. `ports` is filled by now too, and stays
  // in the parent for fillState.
  serverPid = fork();
  if (serverPid == 0) serve(listeners);
  for (int fd : listeners) close(fd);
}

// Returns the number after `key`, which must include the colon, or -1 if no line starts with it.
// "Threads:" gives a plain count, not KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string_view(key).size());
  }
  return -1;
}

// User plus system time. RUSAGE_SELF covers all threads of the process, RUSAGE_THREAD only the
// calling one.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Needs startServer to have filled `ports`. The IDs differ by index, so the table ends up with one
// device per port.
void fillState(tf::State& st) {
  st.change([](tf::Record& r) {
    for (int i = 0; i < controllers; ++i) {
      auto d = std::make_unique<tf::Device>();
      d->ID = "controller " + std::to_string(i) + "._tavorinex._tcp.local";
      d->Instance = d->Name = "Controller " + std::to_string(i);
      d->IP = "127.0.0.1";
      d->Port = ports[static_cast<size_t>(i)];
      d->Online = true;
      r.devices[d->ID] = std::move(d);
    }
    return true;
  });
}

void infoBatch1000(benchmark::State& state) {
  double worstWall = 0, worstGrowth = 0, cpu = 0, threadCpu = 0;
  int mostThreads = 0;
  // Starts at the full count because the smallest result is kept; 1000 at the end means that no
  // iteration lost a document.
  int fewestStored = controllers;
  for (auto _ : state) {
    state.PauseTiming();
    auto st = std::make_unique<tf::State>();
    fillState(*st);
    std::atomic<bool> running = true;
    std::atomic<int> threads = 0;
    // Counts this process's threads; itself excluded.
    std::thread sampler([&] {
      while (running) {
        // Only this thread writes `threads`, so the separate load and store lose no update. A peak
        // shorter than the 2 ms pause can be missed.
        threads = std::max<int>(threads, static_cast<int>(statusKiB("Threads:")) - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The temporary stream is destroyed at the end of the statement, which flushes the write, so
    // the peak is reset before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rssBefore = statusKiB("VmRSS:");
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const double threadCpuBefore = cpuSeconds(RUSAGE_THREAD);
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    tf::fetchInfo(*st);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    threadCpu += cpuSeconds(RUSAGE_THREAD) - threadCpuBefore;
    cpu += cpuSeconds(RUSAGE_SELF) - cpuBefore;
    const long peak = statusKiB("VmHWM:");
    running = false;
    sampler.join();
    const int stored = st->read([](const tf::Record& r) {
      int n = 0;
      // The state is new in each iteration, so a match can only come from this batch. The expected
      // product is the document's brand and product joined by a space.
      for (const auto& [id, d] : r.devices)
        n += d->infoAt && d->LEDs == 144 && d->Product == "Tavorinex Strip Pro";
      return n;
    });
    worstWall = std::max(worstWall, wall);
    worstGrowth = std::max(worstGrowth, static_cast<double>(peak - rssBefore) / 1024.0);
    mostThreads = std::max(mostThreads, threads.load());
    fewestStored = std::min(fewestStored, stored);
    // Freed while the timer is paused, so tearing down 1000 devices is not measured.
    st.reset();
    state.ResumeTiming();
  }
  state.counters["worst_wall_s"] = worstWall;
  // The process includes the sampler's reads of /proc.
  state.counters["cpu_process_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_batch_thread_s"] = threadCpu / static_cast<double>(state.iterations());
  state.counters["threads_max"] = mostThreads;
  state.counters["peak_growth_MiB"] = worstGrowth;
  state.counters["stored_min"] = fewestStored;
}
// Real time is used because the batch largely waits for replies: one after another, 1000 delays of
// 100 ms would take 100 s, so the wall time shows how far requests overlap.
BENCHMARK(infoBatch1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void decodeDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tf::decodeInfo(document));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(decodeDocument);

void decodeLargeUnknownMember(benchmark::State& state) {
  // The document's opening brace is dropped and replaced by one followed by a 1 MiB string member,
  // so the decoder must get past it before reaching the members it uses.
  const std::string body = R"({"x":")" + std::string(1 << 20, 'a') + R"(",)" + document.substr(1);
  for (auto _ : state) benchmark::DoNotOptimize(tf::decodeInfo(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(decodeLargeUnknownMember);

}  // namespace

int main(int argc, char** argv) {
  // Set before the fork, so the child inherits it as well.
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  startServer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // serve never returns, so the child has to be ended by a signal; waitpid then reaps it.
  kill(serverPid, SIGTERM);
  waitpid(serverPid, nullptr, 0);
  return 0;
}
