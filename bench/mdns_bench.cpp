// Response parsing and merging on controller answers, beside NLnet Labs'
// ldns (ldns_wire2pkt) parsing the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "mdns/mdns.h"
#include "state/state.h"

// Last: its headers define macros that break <optional>'s operators.
#include <ldns/ldns.h>

// Counts heap allocations made by the code under measurement. GCC takes the
// replaced operators for a mismatched pair once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A plain counter: the benchmark runs on one thread, and a locked increment
// would cost more than the allocation.
static long allocations = 0;
void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Message = std::vector<uint8_t>;

Message load(const std::string& fixture) {
  std::ifstream in(std::string(TF_FIXTURES) + "/dns/" + fixture + ".bin", std::ios::binary);
  if (!in) std::abort();
  return {std::istreambuf_iterator<char>(in), {}};
}

// Typical controller answers of 142 to 262 bytes, all compressed.
const std::vector<Message>& typical() {
  static const std::vector<Message> corpus = {load("tavorinex_answer"), load("wled_answer"),
                                              load("unicode_answer"), load("avahi_style_answer")};
  return corpus;
}
// One 8999-byte answer with 256 records.
const std::vector<Message>& large() {
  static const std::vector<Message> corpus = {load("many_controllers")};
  return corpus;
}

// Heap blocks a record needs for its own texts: those past the short-string
// buffer, and the TXT list.
long textBlocks(const tf::rr& r) {
  const auto longText = [](const std::string& s) { return s.size() > std::string().capacity() ? 1L : 0L; };
  long n = longText(r.Name) + longText(r.PTR) + longText(r.Target) + (r.TXT.empty() ? 0 : 1);
  for (const auto& t : r.TXT) n += longText(t);
  return n;
}

// Per message of the corpus, counted once outside the timed loop.
struct Counts {
  double allocs = 0;        // heap allocations made by parseMessage (+ handle)
  double recordBlocks = 0;  // of which the record list and the records' own texts
};

Counts countParse(const std::vector<Message>& corpus, tf::State* st) {
  Counts c;
  for (const auto& m : corpus) {
    const long before = allocations;
    const tf::ParseResult parsed = tf::parseMessage(m);
    if (st) st->handle(parsed.records);
    c.allocs += static_cast<double>(allocations - before);
    c.recordBlocks += 1;
    for (const auto& r : parsed.records) c.recordBlocks += static_cast<double>(textBlocks(r));
  }
  c.allocs /= static_cast<double>(corpus.size());
  c.recordBlocks /= static_cast<double>(corpus.size());
  return c;
}

void report(benchmark::State& state, size_t messages) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(messages));
  state.counters["ns/msg"] =
      benchmark::Counter(static_cast<double>(messages),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void parse(benchmark::State& state, const std::vector<Message>& corpus) {
  const Counts counts = countParse(corpus, nullptr);
  for (auto _ : state) {
    for (const auto& m : corpus) {
      tf::ParseResult parsed = tf::parseMessage(m);
      benchmark::DoNotOptimize(parsed);
    }
  }
  report(state, corpus.size());
  state.counters["allocs/msg"] = counts.allocs;
  state.counters["record-blocks/msg"] = counts.recordBlocks;
}

// ldns allocates with malloc, which the counter above does not see.
void ldns(benchmark::State& state, const std::vector<Message>& corpus) {
  for (auto _ : state) {
    for (const auto& m : corpus) {
      ldns_pkt* pkt = nullptr;
      if (ldns_wire2pkt(&pkt, m.data(), m.size()) != LDNS_STATUS_OK) std::abort();
      benchmark::DoNotOptimize(pkt);
      ldns_pkt_free(pkt);
    }
  }
  report(state, corpus.size());
}

// A table of 1000 known controllers; the corpus's own devices are added by
// the first pass, so every later call refreshes devices already known.
void parseAndHandle(benchmark::State& state, const std::vector<Message>& corpus) {
  tf::State st;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "strip " + std::to_string(i) + "._tavorinex._tcp.local";
    const std::string host = "host-" + std::to_string(i) + ".local";
    std::vector<tf::rr> records(3);
    records[0].Name = "_tavorinex._tcp.local", records[0].Type = tf::typePTR, records[0].PTR = id;
    records[1].Name = id, records[1].Type = tf::typeSRV, records[1].Target = host, records[1].Port = 80;
    records[2].Name = host, records[2].Type = tf::typeA;
    records[2].IP = {{10, 2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
    st.handle(records);
  }
  for (const auto& m : corpus) st.handle(tf::parseMessage(m).records);
  const Counts counts = countParse(corpus, &st);
  for (auto _ : state) {
    for (const auto& m : corpus) {
      const tf::ParseResult parsed = tf::parseMessage(m);
      st.handle(parsed.records);
    }
  }
  report(state, corpus.size());
  state.counters["allocs/msg"] = counts.allocs;
}

// The machines are shared: with --benchmark_repetitions, the minimum is the
// figure least disturbed by other work.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define TF_BENCH(fn, name, corpus) BENCHMARK_CAPTURE(fn, name, corpus)->ComputeStatistics("min", minimum)

TF_BENCH(parse, typical, typical());
TF_BENCH(ldns, typical, typical());
TF_BENCH(parse, tavorinex_answer_171B, {load("tavorinex_answer")});
TF_BENCH(ldns, tavorinex_answer_171B, {load("tavorinex_answer")});
TF_BENCH(parse, wled_answer_163B, {load("wled_answer")});
TF_BENCH(ldns, wled_answer_163B, {load("wled_answer")});
TF_BENCH(parse, unicode_answer_142B, {load("unicode_answer")});
TF_BENCH(ldns, unicode_answer_142B, {load("unicode_answer")});
TF_BENCH(parse, avahi_style_answer_262B, {load("avahi_style_answer")});
TF_BENCH(ldns, avahi_style_answer_262B, {load("avahi_style_answer")});
TF_BENCH(parseAndHandle, typical, typical());
TF_BENCH(parse, large, large());
TF_BENCH(ldns, large, large());
TF_BENCH(parseAndHandle, large, large());

}  // namespace

BENCHMARK_MAIN();
