// The device-list reply with a full table: copy under the lock, sort, JSON.
#include <benchmark/benchmark.h>

#include "app/app.h"

namespace {

// `fleet`: each device also holds what a full info document gives the fleet
// view, as in a real run; the list does not show it but copies it.
void fill(tf::State& st, int count, bool fleet = false) {
  st.change([&](tf::Record& r) {
    for (int i = 0; i < count; ++i) {
      auto d = std::make_unique<tf::Device>();
      const std::string n = std::to_string(i);
      d->ID = "controller " + n + "._tavorinex._tcp.local";
      d->Instance = "Controller " + n;
      d->Name = i % 3 == 0 ? "Salle à manger " + n : "Living Room " + n;
      d->Service = i % 2 == 0 ? "tavorinex" : "wled";
      d->Host = "controller-" + n + ".local";
      d->IP = "10.232." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      d->Port = 80;
      d->TXT = std::vector<std::string>{"txtvers=1", "fw=2.1.3"};
      d->Version = "2.1.4";
      d->MAC = "A0:B1:C2:00:00:01";
      d->LEDs = 144;
      d->Product = "Tavorinex Strip Pro";
      d->Online = i % 7 != 0;
      d->LastSeen = 1765000000000 + i;
      if (fleet) {
        tf::FleetValues& v = d->fleet.values;
        v = {72, -64, 6, "7C:10:C9:3A:5B:02", 183204 + i, 154320, "esp32", "ESP32", 2412100, false, 12, 983};
        d->fleet.read = 1765000000000;
      }
      r.devices[d->ID] = std::move(d);
    }
    return true;
  });
}

// Rebuilt every time, as while a scan is updating the table; with `fleet`,
// the fleet values held beside the list's fields.
void rebuilt(benchmark::State& state, bool fleet) {
  tf::State st;
  tf::Api api(st);
  fill(st, static_cast<int>(state.range(0)), fleet);
  size_t bytes = 0;
  for (auto _ : state) {
    st.change([](tf::Record&) { return true; });
    auto body = tf::devicesReply(api);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void devicesReplyRebuilt(benchmark::State& state) { rebuilt(state, false); }
BENCHMARK(devicesReplyRebuilt)->Arg(1000)->Unit(benchmark::kMicrosecond);

void devicesReplyRebuiltFleet(benchmark::State& state) { rebuilt(state, true); }
BENCHMARK(devicesReplyRebuiltFleet)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The entity tag of a 1000-device body alone, part of every rebuild.
void bodyTag(benchmark::State& state) {
  const std::string body(336169, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(tf::bodyETag(body));
}
BENCHMARK(bodyTag)->Unit(benchmark::kMicrosecond);

// Served again, as between scans.
void devicesReplyUnchanged(benchmark::State& state) {
  tf::State st;
  tf::Api api(st);
  fill(st, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = tf::devicesReply(api);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(devicesReplyUnchanged)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
