// The info batch against loopback HTTP servers that play well-behaved and
// hostile controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "addresses/addresses.h"
#include "info/info.h"
#include "portable.h"

namespace tf {
namespace {

using test::Socket;

bool sendAll(Socket fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = send(fd, data.data(), static_cast<int>(data.size()), test::noSignal);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocks until the peer closes (or the server stops).
void waitClose(Socket fd) {
  char buf[512];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// What a connection does once the request head has arrived; returns after
// the reply (the server then closes the connection).
using Behaviour = std::function<void(Socket fd, const std::string& target)>;

// A loopback HTTP server with one thread per connection.
class TestServer {
 public:
  explicit TestServer(Behaviour behaviour, const char* address = "127.0.0.1", uint16_t port = 0)
      : behaviour_(std::move(behaviour)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    test::setIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, SOMAXCONN) != 0) {
      test::closeSocket(fd_);
      fd_ = test::noSocket;
      return;
    }
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = sa;
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    if (fd_ == test::noSocket) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Socket c : open_) test::shutdownSocket(c);
    }
    // A connection of its own wakes the waiting accept, which then sees
    // `stopping_`.
    const Socket wake = socket(AF_INET, SOCK_STREAM, 0);
    connect(wake, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    acceptor_.join();
    test::closeSocket(wake);
    for (auto& t : workers_) t.join();
    test::closeSocket(fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return fd_ != test::noSocket; }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const Socket c = accept(fd_, nullptr, nullptr);
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (c != test::noSocket) test::closeSocket(c);
        return;
      }
      if (c == test::noSocket) continue;
      ++connections_;
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(Socket c) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      // "GET /path HTTP/1.1"
      const size_t a = head.find(' ') + 1;
      const std::string target = head.substr(a, head.find(' ', a) - a);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      behaviour_(c, target);
    }
    std::lock_guard lock(mu_);
    std::erase(open_, c);
    test::closeSocket(c);
  }

  Behaviour behaviour_;
  Socket fd_ = test::noSocket;
  sockaddr_in address_{};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<Socket> open_;
  std::vector<std::thread> workers_;
  std::vector<std::string> targets_;
  std::atomic<int> connections_ = 0;
};

std::string http(const std::string& status, const std::string& body,
                 const std::string& type = "application/json") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The body in two chunks, cut after `cut` bytes.
std::string chunked(const std::string& body, size_t cut) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (const std::string& part : {body.substr(0, cut), body.substr(cut)}) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

Behaviour reply(std::string raw) {
  return [raw](Socket fd, const std::string&) { sendAll(fd, raw); };
}
Behaviour ok(std::string body) { return reply(http("200 OK", body)); }
// Sends `raw`, then keeps the connection open until the client closes it.
Behaviour replyAndHold(std::string raw) {
  return [raw](Socket fd, const std::string&) {
    if (sendAll(fd, raw)) waitClose(fd);
  };
}
Behaviour silent() {
  return [](Socket fd, const std::string&) { waitClose(fd); };
}
Behaviour endless(std::string head, std::string repeat) {
  return [head, repeat](Socket fd, const std::string&) {
    std::string block;
    while (block.size() < 64 * 1024) block += repeat;
    if (!sendAll(fd, head)) return;
    while (sendAll(fd, block)) {
    }
  };
}
// "/json/info" -> "/r/1" -> ... -> "/r/hops" answered with `body`; each
// redirect reply carries a JSON body of its own that must not be used.
Behaviour redirects(int hops, std::string body) {
  return [hops, body](Socket fd, const std::string& target) {
    const int at = target.rfind("/r/", 0) == 0 ? std::atoi(target.c_str() + 3) : 0;
    if (at >= hops) {
      sendAll(fd, http("200 OK", body));
      return;
    }
    const std::string own = R"({"name":"redirect reply"})";
    sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(at + 1) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(own.size()) +
                    "\r\nConnection: close\r\n\r\n" + own);
  };
}
Behaviour redirectTo(std::string location) {
  return reply("HTTP/1.1 302 Found\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

const std::string example =
    R"({"name":"","ver":"0.15.0","mac":"a0b1c2d3e4f5","brand":"B","product":"P","leds":{"count":30}})";
const std::string good =
    R"({"name":"Desk","ver":"1.0","mac":"aabbccddeeff","product":"P","leds":{"count":4}})";

// What the device holds after the batch; nullopt: unchanged.
struct Stored {
  std::string Name, Version, MAC;
  int64_t LEDs = 0;
  std::string Product;
};
const Stored fromGood{"Desk", "1.0", "AA:BB:CC:DD:EE:FF", 4, "P"};

std::unique_ptr<Device> device(const std::string& id, const std::string& ip, uint16_t port) {
  auto d = std::make_unique<Device>();
  d->ID = id;
  d->Instance = "Instance";
  d->Name = "Instance";
  d->IP = ip;
  d->Port = port;
  d->Online = true;
  d->Version = "old";
  d->MAC = "old";
  d->LEDs = 99;
  d->Product = "old";
  return d;
}

void put(State& st, const std::string& id, std::unique_ptr<Device> d) {
  st.change([&](Record& r) {
    r.devices[id] = std::move(d);
    return true;
  });
}
Device deviceOf(const State& st, const std::string& id) {
  return st.read([&](const Record& r) { return *r.devices.at(id); });
}

void expectStored(const Device& d, const std::optional<Stored>& want, const std::string& what) {
  const Stored unchanged{"Instance", "old", "old", 99, "old"};
  const Stored& w = want ? *want : unchanged;
  EXPECT_EQ(d.Name, w.Name) << what;
  EXPECT_EQ(d.Version, w.Version) << what;
  EXPECT_EQ(d.MAC, w.MAC) << what;
  EXPECT_EQ(d.LEDs, w.LEDs) << what;
  EXPECT_EQ(d.Product, w.Product) << what;
  EXPECT_EQ(d.infoAt.has_value(), want.has_value()) << what;
}

// A bound TCP port with no listener: connections to it are refused.
struct ClosedPort {
  Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  ClosedPort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~ClosedPort() { test::closeSocket(fd); }
};

struct BatchCase {
  const char* name;
  Behaviour behaviour;
  std::optional<Stored> stored;
  int requests = -1;  // -1: not checked
};

// Runs one batch with a server per case (and one device whose port refuses
// connections) and checks what each device holds afterwards.
void runBatch(const std::vector<BatchCase>& cases) {
  State st;
  std::vector<std::unique_ptr<TestServer>> servers;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<TestServer>(c.behaviour));
    ASSERT_TRUE(servers.back()->ok()) << c.name;
    put(st, c.name, device(c.name, "127.0.0.1", servers.back()->port()));
  }
  ClosedPort refused;
  put(st, "refused", device("refused", "127.0.0.1", refused.port));

  fetchInfo(st);

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    expectStored(deviceOf(st, c.name), c.stored, c.name);
    const auto targets = servers[i]->targets();
    ASSERT_FALSE(targets.empty()) << c.name;
    EXPECT_EQ(targets[0], "/json/info") << c.name;
    if (c.requests >= 0) {
      EXPECT_EQ(static_cast<int>(targets.size()), c.requests) << c.name;
    }
  }
  expectStored(deviceOf(st, "refused"), std::nullopt, "connection refused");
}

// One batch serves all at once and ends although some servers never finish
// their replies.
TEST(FetchInfo, ControllerReplies) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tf-info-" + std::to_string(std::random_device()()));
  std::ofstream(file, std::ios::binary) << good;
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  const std::string fileURL = "file://" + file.generic_string();
  TestServer tlsTarget(silent());
  // Redirect targets that must never be asked: another address, and this
  // address under a host name.
  TestServer otherAddress(ok(good), "127.0.0.2");
  ASSERT_TRUE(otherAddress.ok());
  TestServer byName(ok(good));
  TestServer otherPort(ok(good));
  const std::string headLine = "X-Padding: " + std::string(1000, 'p') + "\r\n";
  std::string paddedHead, oversizedHead;
  while (paddedHead.size() + headLine.size() < 15 * 1024) paddedHead += headLine;
  while (oversizedHead.size() < 17 * 1024) oversizedHead += headLine;

  runBatch({
      {"example reply keeps the name", ok(example),
       Stored{"Instance", "0.15.0", "A0:B1:C2:D3:E4:F5", 30, "B P"}},
      {"formatted MAC kept", ok(R"({"name":"Lamp","mac":"A0:B1:C2:D3:E4:F5"})"),
       Stored{"Lamp", "", "A0:B1:C2:D3:E4:F5", 0, ""}},
      {"product only", ok(R"({"product":"P"})"), Stored{"Instance", "", "", 0, "P"}},
      {"404 with a JSON body used", reply(http("404 Not Found", good)), fromGood},
      {"200 with HTML ignored", reply(http("200 OK", "<html><body>info</body></html>", "text/html")),
       std::nullopt},
      {"count with a fraction ignored", ok(R"({"name":"X","leds":{"count":30.0}})"), std::nullopt},
      {"body null", ok("null"), Stored{"Instance", "", "", 0, ""}},
      {"empty body", ok(""), std::nullopt},
      {"10 redirects followed", redirects(10, good), fromGood, 11},
      {"11th redirect fails", redirects(11, good), std::nullopt, 11},
      {"redirect to https refused",
       redirectTo("https://127.0.0.1:" + std::to_string(tlsTarget.port()) + "/json/info"), std::nullopt, 1},
      {"redirect to a file refused", redirectTo(fileURL), std::nullopt, 1},
      {"trailing garbage after the object", ok(good + "}<html>garbage"), fromGood},
      {"keys in other letter case and repeated",
       ok(R"({"NAME":"x","Name":"Desk","LEDS":{"count":4},"leds":{"other":1},"Ver":"0.1","ver":"1.0",)"
          R"("mac":"aabbccddeeff","Product":"P"})"),
       fromGood},
      {"document then the connection held open",
       replyAndHold("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + good), fromGood},
      {"accepts and never answers", silent(), std::nullopt, 1},
      {"answer cut short",
       replyAndHold("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + good.substr(0, good.size() - 1)),
       std::nullopt},
      {"closed before the end", reply("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + good.substr(0, 20)),
       std::nullopt},
      {"chunked body", reply(chunked(good, 16)), fromGood},
      {"redirect to the same address on another port followed",
       redirectTo("http://127.0.0.1:" + std::to_string(otherPort.port()) + "/elsewhere"), fromGood, 1},
      {"redirect to another address not followed",
       redirectTo("http://127.0.0.2:" + std::to_string(otherAddress.port()) + "/json/info"), std::nullopt, 1},
      {"redirect to a host name not resolved",
       redirectTo("http://localhost:" + std::to_string(byName.port()) + "/json/info"), std::nullopt, 1},
      {"head of 15 KiB used",
       reply("HTTP/1.1 200 OK\r\n" + paddedHead + "Content-Length: " + std::to_string(good.size()) +
             "\r\n\r\n" + good),
       fromGood},
      {"head over 16 KiB unusable",
       replyAndHold("HTTP/1.1 200 OK\r\n" + oversizedHead + "Content-Length: " + std::to_string(good.size()) +
                    "\r\n\r\n" + good),
       std::nullopt},
  });
  EXPECT_EQ(tlsTarget.connections(), 0);
  EXPECT_EQ(otherAddress.connections(), 0);
  EXPECT_EQ(byName.connections(), 0);
  EXPECT_EQ(otherPort.targets(), std::vector<std::string>{"/elsewhere"});
  std::filesystem::remove(file);
}

// The same document in the shapes small HTTP servers send it. The reply
// goes to the first request; a redirect's second request (any other path)
// gets the plain reply.
std::string withHead(const std::string& head, const std::string& body) { return head + body; }
std::string lengthHead(const std::string& status, const std::string& lengthLines) {
  return status + "\r\nContent-Type: application/json\r\n" + lengthLines + "\r\n";
}
std::string hexSize(size_t n) {
  char out[32];
  std::snprintf(out, sizeof out, "%zx", n);
  return out;
}
// One chunk per byte, with CRLF or bare LF framing.
std::string byteChunks(const std::string& body, const std::string& eol) {
  std::string out;
  for (char c : body) out += "1" + eol + c + eol;
  return out + "0" + eol + eol;
}
// "PORT" in `first` stands for the server's own port.
Behaviour firstThenPlain(std::string first) {
  return [first](Socket fd, const std::string& target) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string raw = first;
    for (size_t at = raw.find("PORT"); at != std::string::npos; at = raw.find("PORT"))
      raw.replace(at, 4, std::to_string(ntohs(sa.sin_port)));
    sendAll(fd, target == "/json/info" ? raw : http("200 OK", good));
  };
}

TEST(FetchInfo, ReplyShapes) {
  const std::string n = std::to_string(good.size());
  const std::string cl = "Content-Length: " + n + "\r\n";
  const std::string ok11 = "HTTP/1.1 200 OK";
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool usable;
  };
  const Case cases[] = {
      {"Content-Length", reply(withHead(lengthHead(ok11, cl), good)), true},
      {"chunked, with extensions and a trailer",
       reply(withHead(ok11 + "\r\nTransfer-Encoding: chunked\r\n\r\n",
                      "5;x=1\r\n" + good.substr(0, 5) + "\r\n" + hexSize(good.size() - 5) + "\r\n" +
                          good.substr(5) + "\r\n0\r\nX-Trailer: 1\r\n\r\n")),
       true},
      {"chunked, one byte a chunk",
       reply(withHead(ok11 + "\r\nTransfer-Encoding: chunked\r\n\r\n", byteChunks(good, "\r\n"))), true},
      {"ended by closing", reply(withHead(ok11 + "\r\nConnection: close\r\n\r\n", good)), true},
      {"HTTP/1.0 with Content-Length", reply(withHead(lengthHead("HTTP/1.0 200 OK", cl), good)), true},
      {"HTTP/1.0 ended by closing", reply(withHead("HTTP/1.0 200 OK\r\n\r\n", good)), true},
      {"no reason phrase", reply(withHead(lengthHead("HTTP/1.1 200", cl), good)), true},
      {"empty reason phrase", reply(withHead(lengthHead("HTTP/1.1 200 ", cl), good)), true},
      {"lower-case names",
       reply(
           withHead(ok11 + "\r\ncontent-type: application/json\r\ncontent-length: " + n + "\r\n\r\n", good)),
       true},
      {"lower-case chunked",
       reply(withHead(ok11 + "\r\ntransfer-encoding: chunked\r\n\r\n", byteChunks(good, "\r\n"))), true},
      {"odd-case names", reply(withHead(ok11 + "\r\ncOnTeNt-LeNgTh: " + n + "\r\n\r\n", good)), true},
      {"odd-case chunked",
       reply(withHead(ok11 + "\r\nTRANSFER-ENCODING: Chunked\r\n\r\n", byteChunks(good, "\r\n"))), true},
      {"Content-Length twice, equal", reply(withHead(lengthHead(ok11, cl + cl), good)), true},
      {"Content-Length list, equal",
       reply(withHead(lengthHead(ok11, "Content-Length: " + n + ", " + n + "\r\n"), good)), true},
      // Framing that can be read two ways is refused: which body is meant is unknown.
      {"Content-Length twice, different",
       reply(withHead(lengthHead(ok11, cl + "Content-Length: " + std::to_string(good.size() + 5) + "\r\n"),
                      good)),
       false},
      {"chunked and Content-Length",
       reply(withHead(ok11 + "\r\nTransfer-Encoding: chunked\r\n" + cl + "\r\n", byteChunks(good, "\r\n"))),
       false},
      {"bare LF line ends", reply(withHead("HTTP/1.1 200 OK\nContent-Length: " + n + "\n\n", good)), true},
      {"mixed line ends",
       reply(withHead("HTTP/1.1 200 OK\r\nContent-Type: application/json\nContent-Length: " + n + "\r\n\n",
                      good)),
       true},
      {"bare LF no reason, ended by closing", reply(withHead("HTTP/1.0 200\n\n", good)), true},
      // Bare LF ends head lines, not chunk lines (a server that writes bare LF
      // does not write chunks).
      {"bare LF chunk framing",
       reply(withHead("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n", byteChunks(good, "\n"))), false},
      {"folded header line", reply(withHead(lengthHead(ok11, "X-Long: a\r\n b\r\n" + cl), good)), true},
      {"header line without a colon", reply(withHead(lengthHead(ok11, "Junk\r\n" + cl), good)), false},
      {"100 Continue first", reply(withHead("HTTP/1.1 100 Continue\r\n\r\n" + lengthHead(ok11, cl), good)),
       true},
      {"102 and 103 with fields first",
       reply(withHead(
           "HTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
               lengthHead(ok11, cl),
           good)),
       true},
      {"body past its Content-Length", reply(withHead(lengthHead(ok11, cl), good + "<html>more</html>")),
       true},
      {"Content-Length cutting the document",
       reply(withHead(lengthHead(ok11, "Content-Length: " + std::to_string(good.size() - 1) + "\r\n"), good)),
       false},
      {"body short of its Content-Length, closed",
       reply(
           withHead(lengthHead(ok11, "Content-Length: " + std::to_string(good.size() + 100) + "\r\n"), good)),
       true},
      {"body short of its Content-Length, held",
       replyAndHold(
           withHead(lengthHead(ok11, "Content-Length: " + std::to_string(good.size() + 100) + "\r\n"), good)),
       true},
      {"no head at all", reply(good), false},
      // Not an HTTP/1.x reply.
      {"HTTP/2 status line", reply(withHead(lengthHead("HTTP/2 200", cl), good)), false},
      {"301", firstThenPlain("HTTP/1.1 301 Moved\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n"), true},
      {"302 absolute", firstThenPlain("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:PORT/b\r\n\r\n"),
       true},
      {"303", firstThenPlain("HTTP/1.1 303 See Other\r\nlocation: c?x=1\r\nContent-Length: 0\r\n\r\n"), true},
      {"307", firstThenPlain("HTTP/1.1 307 Temporary\r\nLocation: //127.0.0.1:PORT/d\r\n\r\n"), true},
      {"308 bare LF", firstThenPlain("HTTP/1.1 308 Permanent\nLocation: /e\n\n"), true},
      {"302 with a space in Location", firstThenPlain("HTTP/1.1 302 Found\r\nLocation: /a b\r\n\r\n"), true},
      {"302 upper-case scheme",
       firstThenPlain("HTTP/1.1 302 Found\r\nLocation: HTTP://127.0.0.1:PORT/f\r\n\r\n"), true},
      // Multiple choices: a list for a person, not a redirect.
      {"300 with Location",
       firstThenPlain("HTTP/1.1 300 Choices\r\nLocation: /g\r\nContent-Length: 0\r\n\r\n"), false},
      {"302 without Location, its own body used", reply(withHead(lengthHead("HTTP/1.1 302 Found", cl), good)),
       true},
  };
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<infoQuery> queries;
  std::vector<std::optional<infoReply>> got(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    servers.push_back(std::make_unique<TestServer>(cases[i].behaviour));
    ASSERT_TRUE(servers.back()->ok());
    queries.push_back(
        {infoURL("127.0.0.1", servers.back()->port()), [&got, i](const infoReply& r) { got[i] = r; }});
  }
  fetchInfoDocuments(queries);
  infoReply want;  // `good` as its fields
  want.Name = "Desk";
  want.Ver = "1.0";
  want.MAC = "aabbccddeeff";
  want.Product = "P";
  want.LEDs.Count = 4;
  want.LEDs.Counted = true;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(got[i].has_value(), c.usable) << c.name;
    if (got[i]) {
      // The final reply's status: the one whose body was read.
      const bool ownBody = std::string_view(c.name).starts_with("302 without Location");
      EXPECT_EQ(got[i]->Status, ownBody ? 302u : 200u) << c.name;
      infoReply fields = *got[i];
      fields.Status = 0;
      EXPECT_EQ(fields, want) << c.name;
    }
  }
}

// Every status's body is decoded and comes with its status; the sweep keeps
// only the answers of controllers, the other askers take any.
TEST(FetchInfo, StatusReachesTheReplyAndTheSweepAdoptsOnlyControllers) {
  const std::string versionOnly = R"({"ver":"0.15.0"})";
  const std::string countOnly = R"({"leds":{"count":0}})";
  struct Case {
    const char* name;
    Behaviour behaviour;
    unsigned status;  // 0: no reply decoded
    bool adopted;
  };
  const Case cases[] = {
      {"200 with a version", ok(versionOnly), 200, true},
      {"200 with a count of 0", ok(countOnly), 200, true},
      {"201 with both", reply(http("201 Created", good)), 201, true},
      {"299 with a version", reply(http("299 Odd", versionOnly)), 299, true},
      {"404 null", reply(http("404 Not Found", "null")), 404, false},
      {"404 with a whole document", reply(http("404 Not Found", good)), 404, false},
      {"500 with a version", reply(http("500 Error", versionOnly)), 500, false},
      {"300 with a version", reply(http("300 Choices", versionOnly)), 300, false},
      {"200 null", ok("null"), 200, false},
      {"200 name only", ok(R"({"name":"Printer"})"), 200, false},
      {"200 empty version", ok(R"({"ver":"","leds":{}})"), 200, false},
      {"200 null count", ok(R"({"leds":{"count":null}})"), 200, false},
      {"200 count outside leds", ok(R"({"count":5,"version":"1"})"), 200, false},
      {"200 count as text", ok(R"({"ver":"1","leds":{"count":"5"}})"), 0, false},
      {"200 after a redirect", redirects(1, versionOnly), 200, true},
  };
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<infoQuery> queries;
  std::vector<std::optional<infoReply>> got(std::size(cases));
  std::vector<Endpoint> targets;
  for (size_t i = 0; i < std::size(cases); ++i) {
    servers.push_back(std::make_unique<TestServer>(cases[i].behaviour));
    ASSERT_TRUE(servers.back()->ok());
    queries.push_back(
        {infoURL("127.0.0.1", servers.back()->port()), [&got, i](const infoReply& r) { got[i] = r; }});
    targets.push_back({0x7F000001, servers.back()->port()});
  }
  fetchInfoDocuments(queries);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(got[i] ? got[i]->Status : 0u, c.status) << c.name;
    EXPECT_EQ(got[i] && controllerDocument(*got[i]), c.adopted) << c.name;
  }

  // As a sweep asks them: only the controllers are remembered, in the order
  // asked, each with its answer.
  State st;
  EXPECT_EQ(askAddresses(st, targets, true), 5u);
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].adopted) want.push_back(endpointText(targets[i]));
  }
  std::vector<std::string> remembered;
  st.read([&](const Record& r) {
    if (const AddressBook* book = findAddressBook(r)) {
      for (const auto& m : book->remembered) {
        remembered.push_back(m.text);
        EXPECT_NE(m.lastAnswer, 0) << m.text;
      }
    }
    return 0;
  });
  EXPECT_EQ(remembered, want);
  // Asked one by one, as typed, any answer is kept as before.
  State typed;
  for (const Endpoint& at : targets) {
    typed.change([&](Record& r) { return remember(r, at) != nullptr; });
  }
  EXPECT_EQ(askAddresses(typed, targets, false), 0u);
  size_t answered = 0;
  typed.read([&](const Record& r) {
    for (const auto& m : findAddressBook(r)->remembered) answered += m.lastAnswer != 0 ? 1 : 0;
    return 0;
  });
  EXPECT_EQ(answered, std::size(cases) - 1);  // all but the one that did not decode
}

// Bodies that never end: the first value decides, or the time limit ends the
// request; the batch ends either way. (Memory is checked with the decoder.)
TEST(FetchInfo, EndlessBodies) {
  runBatch({
      {"document then an endless body", endless("HTTP/1.1 200 OK\r\n\r\n" + good, "garbage "), fromGood},
      {"endless string in an unknown member",
       endless("HTTP/1.1 200 OK\r\n\r\n{\"name\":\"E\",\"x\":\"", "aaaa"), std::nullopt},
      {"endless white space", endless("HTTP/1.1 200 OK\r\n\r\n", "    "), std::nullopt},
      {"well-behaved beside them", ok(good), fromGood},
  });
}

// Replies whose last 16 bytes come one at a time, each (most of the time) a
// read of its own: the end of a chunked body arrives in pieces shorter than
// itself.
TEST(FetchInfo, ReplyEndsByteByByte) {
  const auto trickle = [](std::string raw) -> Behaviour {
    return [raw](Socket fd, const std::string&) {
      const size_t whole = raw.size() > 16 ? raw.size() - 16 : 0;
      if (!sendAll(fd, raw.substr(0, whole))) return;
      for (const char c : raw.substr(whole)) {
        // Pacing, so that the bytes do not arrive together.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!sendAll(fd, std::string(1, c))) return;
      }
    };
  };
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  runBatch({
      {"chunked document", trickle(chunked(good, 16)), fromGood},
      {"chunked, nothing but the last chunk", trickle(head + "0\r\n\r\n"), std::nullopt},
      {"chunked, the last chunk and a trailer", trickle(head + "0\r\nX-T: 1\r\n\r\n"), std::nullopt},
      {"by length", trickle(http("200 OK", good)), fromGood},
  });
}

// A failed reply leaves `infoAt` unset, so the next batch asks again; a
// stored one is not asked again within 20 s.
TEST(FetchInfo, FailedControllerAskedAgainNextBatch) {
  std::atomic<int> round = 0;
  TestServer flaky([&round](Socket fd, const std::string&) {
    sendAll(fd, http("200 OK", round == 0 ? R"({"name":"X","leds":{"count":30.0}})" : good));
  });
  TestServer steady(ok(example));
  State st;
  put(st, "flaky", device("flaky", "127.0.0.1", flaky.port()));
  put(st, "steady", device("steady", "127.0.0.1", steady.port()));

  fetchInfo(st);
  expectStored(deviceOf(st, "flaky"), std::nullopt, "first batch");
  ++round;
  fetchInfo(st);
  expectStored(deviceOf(st, "flaky"), fromGood, "second batch");
  EXPECT_EQ(flaky.targets().size(), 2u);
  EXPECT_EQ(steady.targets().size(), 1u);
}

TEST(FetchInfo, OfflineAndAddressLessNotAsked) {
  TestServer server(ok(good));
  State st;
  auto offline = device("offline", "127.0.0.1", server.port());
  offline->Online = false;
  put(st, "offline", std::move(offline));
  put(st, "no address", device("no address", "", server.port()));
  fetchInfo(st);
  EXPECT_EQ(server.connections(), 0);
  expectStored(deviceOf(st, "offline"), std::nullopt, "offline");
  expectStored(deviceOf(st, "no address"), std::nullopt, "no address");
}

// Documents asked through the window: never more than its size open at
// once, the window full while enough are left, and every one asked. The
// server holds each connection until the window is full (all that are left,
// at the end), then a little longer, in which a client without the window
// would open one more. Each hold is bounded from the connection's own
// arrival, so on a loaded machine it stays well within the document's own
// time limit however late the others arrive.
TEST(FetchInfo, WindowBoundsOpenConnections) {
  constexpr int total = 20;
  constexpr int window = 5;
  std::mutex mu;
  std::condition_variable changed;
  int open = 0;  // connections held or being answered
  int live = 0;  // connections the client still waits on: counted down before the reply goes
  int most = 0;
  int answered = 0;
  TestServer server([&](Socket fd, const std::string&) {
    using std::chrono::steady_clock;
    std::unique_lock lock(mu);
    const auto arrived = steady_clock::now();
    ++open;
    ++live;
    most = std::max(most, live);
    changed.notify_all();
    changed.wait_until(lock, arrived + std::chrono::seconds(1),
                       [&] { return open >= std::min(window, total - answered); });
    changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return open > window; });
    --live;
    lock.unlock();
    sendAll(fd, http("200 OK", good));
    lock.lock();
    --open;
    ++answered;
    changed.notify_all();
  });
  ASSERT_TRUE(server.ok());
  std::atomic<int> replies = 0;
  std::vector<infoQuery> limited(total,
                                 {infoURL("127.0.0.1", server.port()), [&](const infoReply&) { ++replies; }});
  fetchInfoDocuments({}, limited, window);
  EXPECT_EQ(replies, total);
  std::lock_guard lock(mu);
  EXPECT_EQ(most, window);
}

// A proxy named in the environment is for the internet, not the controllers.
TEST(FetchInfo, EnvironmentProxyIgnored) {
  TestServer server(ok(good));
  ClosedPort proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port);
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) test::setEnv(n, proxyURL.c_str());
  State st;
  put(st, "a", device("a", "127.0.0.1", server.port()));
  fetchInfo(st);
  for (const char* n : names) test::unsetEnv(n);
  expectStored(deviceOf(st, "a"), fromGood, "through the environment's proxy");
}

// Port 0 and 80 are asked without a port (so at 80), others with theirs.
// Needs port 80 on extra loopback addresses; skipped where it cannot bind.
TEST(FetchInfo, PortInAddress) {
  struct Case {
    const char* address;
    uint16_t listen;
    uint16_t devicePort;
  };
  const Case cases[] = {{"127.0.80.1", 80, 80}, {"127.0.80.2", 80, 0}, {"127.0.80.3", 81, 81}};
  State st;
  std::vector<std::unique_ptr<TestServer>> servers;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<TestServer>(ok(good), c.address, c.listen));
    if (!servers.back()->ok()) GTEST_SKIP() << "cannot listen on " << c.address << ":" << c.listen;
    put(st, c.address, device(c.address, c.address, c.devicePort));
  }
  // Were port 81 dropped from the address, this one would answer instead.
  TestServer wrong(ok(R"({"name":"wrong port"})"), "127.0.80.3", 80);
  if (!wrong.ok()) GTEST_SKIP() << "cannot listen on 127.0.80.3:80";
  fetchInfo(st);
  for (const auto& c : cases) expectStored(deviceOf(st, c.address), fromGood, c.address);
  EXPECT_EQ(wrong.connections(), 0);
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

// Many instances of one server: one request per batch, its document shared
// by all; its text kept only as far as the address's share of the kept-text
// budget goes, while a controller at another address keeps all of its own.
TEST(FetchInfo, OneRequestPerAddressSharedWithinTheBudget) {
  const std::string name(4000, '<');
  TestServer flood(ok(R"({"name":")" + name + R"(","ver":"6.6.6"})"));
  TestServer real(ok(good), "127.0.0.2");
  if (!real.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.2";
  ASSERT_TRUE(flood.ok());
  State st;
  constexpr size_t instances = 300;
  for (size_t i = 0; i < instances; ++i)
    put(st, "f" + std::to_string(i), device("f", "127.0.0.1", flood.port()));
  put(st, "real", device("real", "127.0.0.2", real.port()));

  fetchInfo(st);
  EXPECT_EQ(flood.connections(), 1);
  EXPECT_EQ(real.connections(), 1);
  expectStored(deviceOf(st, "real"), fromGood, "the controller beside the flood");
  const size_t fits = keptTextShare / (name.size() + 5);
  const auto countStored = [&] {
    size_t n = 0;
    for (size_t i = 0; i < instances; ++i) {
      const Device d = deviceOf(st, "f" + std::to_string(i));
      if (d.infoAt) {
        EXPECT_EQ(d.Name, name);
        ++n;
      } else {
        expectStored(d, std::nullopt, "left out");
      }
    }
    return n;
  };
  EXPECT_EQ(countStored(), fits);
  EXPECT_LE(st.read([](const Record& r) { return r.kept.byAddress.at("127.0.0.1"); }), keptTextShare);

  // The next batch asks once more for those left out, and still keeps no more.
  fetchInfo(st);
  EXPECT_EQ(flood.connections(), 2);
  EXPECT_EQ(real.connections(), 1);
  EXPECT_EQ(countStored(), fits);
}

// Text kept from info documents counts with TXT strings: a device whose
// document no longer fits keeps what it had.
TEST(StoreInfoWithin, KeepsWhatItHadWhenTheNewTextDoesNotFit) {
  Record r;
  Device d;
  d.Instance = d.Name = "Desk";
  d.IP = "10.0.0.1";
  infoReply small{"Desk light", "1.0", "", "", "", {3}, {}, {}};
  EXPECT_TRUE(storeInfoWithin(r, d, small, Clock::now()));
  EXPECT_EQ(r.kept.total, 13u);
  // Fill the address's share with another device's TXT.
  Device other;
  other.IP = "10.0.0.1";
  chargeKeptText(r, other, KeptKind::txt, keptTextShare - 20);
  infoReply big{std::string(100, 'n'), "2.0", "", "", "", {5}, {}, {}};
  EXPECT_FALSE(storeInfoWithin(r, d, big, Clock::now()));
  EXPECT_EQ(d.Name, "Desk light");
  EXPECT_EQ(d.LEDs, 3);
  // The same text again still fits: its own charge is free for it.
  infoReply again{"Desk light", "1.0", "", "", "", {4}, {}, {}};
  EXPECT_TRUE(storeInfoWithin(r, d, again, Clock::now()));
  EXPECT_EQ(d.LEDs, 4);
  EXPECT_EQ(r.kept.total, keptTextShare - 20 + 13);
  // An empty name keeps the stored one, which is still charged.
  infoReply noName{"", "1.0", "", "", "", {5}, {}, {}};
  EXPECT_TRUE(storeInfoWithin(r, d, noName, Clock::now()));
  EXPECT_EQ(d.Name, "Desk light");
  EXPECT_EQ(d.kept.info, 13u);
}

}  // namespace
}  // namespace tf
