// tf-simulator: plays many LED controllers of both kinds on one machine. Each
// controller has an IPv4 address of its own (all on one interface), answers
// mDNS questions for its service type, instance and host as an RFC 6762
// responder does, and serves "/json/info" over HTTP.
//
// One thread, one UDP socket on port 5353 (responder.cpp), one TCP listener
// per HTTP port (http.cpp) and an optional control socket (control.cpp).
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
//   --no-broadcast                 no node-information broadcasts (on by default)
//   --broadcast-every S            seconds between broadcasts (30)
//   --no-mdns                      the generated controllers answer no mDNS question
// Prints "ready" on standard output once every socket is open.
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "dns.h"
#include "simulator.h"

namespace sim {

namespace asio = boost::asio;
namespace json = boost::json;

int usage(const char* error) {
  std::cerr
      << "tf-simulator: " << error << "\n"
      << "usage: tf-simulator --interface IF [--count N --first-ip A.B.C.D] [--kind mixed|tavorinex|wled]\n"
         "       [--devices FILE] [--port P] [--delay MIN-MAX] [--drop P] [--reply auto|unicast|multicast]\n"
         "       [--split] [--no-extras] [--seed N] [--log FILE] [--control PATH]\n"
         "       [--no-broadcast] [--broadcast-every S] [--no-mdns]\n";
  return 2;
}

int run(int argc, char** argv) {
  asio::io_context io;
  Sim sim(io);
  size_t count = 0;
  IPv4 first{10, 232, 0, 1};
  std::string kind = "mixed", devicesFile, logFile, controlPath;
  json::object defaults;
  unsigned broadcastEvery = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
    } else if (arg == "--no-broadcast") {
      defaults["broadcast"] = false;
    } else if (arg == "--broadcast-every") {
      broadcastEvery = static_cast<unsigned>(std::max(1ul, std::stoul(value())));
    } else if (arg == "--no-mdns") {
      defaults["silent"] = true;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (sim.interface.empty()) return usage("--interface is required");

  auto add = [&](const json::object& o, std::string_view generatedKind) -> std::string {
    Controller c;
    c.index = sim.controllers.size();
    c.kind = std::string(generatedKind);
    if (const auto* k = o.if_contains("kind")) c.kind = std::string(k->as_string());
    if (c.kind != "tavorinex" && c.kind != "wled") return "kind must be tavorinex or wled";
    char name[64];
    std::snprintf(name, sizeof name, "%s-%04zu", c.kind == "tavorinex" ? "Tavorinex" : "WLED", c.index);
    c.instance = name;
    c.host = lower(name) + ".local";
    uint32_t n = ntohl(addressKey(first)) + static_cast<uint32_t>(c.index);
    n = htonl(n);
    std::memcpy(c.ip.data(), &n, 4);
    c.txt = {"txtvers=1", "fw=" + std::string(c.kind == "tavorinex" ? "2.1.3" : "0.14.4")};
    if (auto err = configure(c, defaults); !err.empty()) return err;
    // The default document follows the name and address chosen above.
    json::object given;
    if (const auto* v = o.if_contains("instance")) given["instance"] = *v;
    if (const auto* v = o.if_contains("ip")) given["ip"] = *v;
    if (const auto* v = o.if_contains("kind")) given["kind"] = *v;
    if (auto err = configure(c, given); !err.empty()) return err;
    if (!o.contains("host")) {
      std::string h;
      for (char ch : lower(c.instance)) h.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-');
      c.host = h + ".local";
    }
    // Started a day ago, give or take: uptimes differ from one to the next.
    c.bootMs = monoMillis() - (86400 + static_cast<int64_t>(c.index)) * 1000;
    c.info = defaultInfo(c);
    if (auto err = configure(c, o); !err.empty()) return err;
    sim.controllers.push_back(std::move(c));
    return {};
  };

  for (size_t i = 0; i < count; ++i) {
    const std::string k = kind == "mixed" ? (i % 2 == 0 ? "tavorinex" : "wled") : kind;
    if (auto err = add({}, k); !err.empty()) return usage(err.c_str());
  }
  if (!devicesFile.empty()) {
    std::ifstream in(devicesFile);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    const json::value v = json::parse(text.str(), ec);
    if (ec || !v.is_array()) return usage("--devices must name a JSON array of objects");
    for (const auto& o : v.as_array()) {
      if (!o.is_object()) return usage("--devices must name a JSON array of objects");
      if (auto err = add(o.as_object(), "tavorinex"); !err.empty()) return usage(err.c_str());
    }
  }
  sim.index();

  if (!logFile.empty()) {
    sim.log = std::fopen(logFile.c_str(), "a");
    if (sim.log == nullptr) return usage("cannot open --log file");
  }
  if (auto err = startResponder(sim); !err.empty()) return usage(err.c_str());
  if (auto err = startHttp(sim); !err.empty()) return usage(err.c_str());
  if (!controlPath.empty()) {
    if (auto err = startControl(sim, controlPath); !err.empty()) return usage(err.c_str());
  }
  startBroadcasts(sim, std::chrono::seconds(broadcastEvery));
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { io.stop(); });
  std::cout << "ready" << std::endl;
  io.run();
  if (!controlPath.empty()) ::unlink(controlPath.c_str());
  return 0;
}

}  // namespace sim

int main(int argc, char** argv) {
  try {
    return sim::run(argc, argv);
  } catch (const std::exception& e) {
    return sim::usage(e.what());
  }
}
