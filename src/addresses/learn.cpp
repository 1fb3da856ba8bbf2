// Controllers learnt from the network rather than typed: their own
// broadcasts, other controllers' lists, and the paced task that asks them.
#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_set>

#include "addresses/addresses.h"
#include "platform/platform.h"

namespace tf {

namespace json = boost::json;

namespace {

using namespace std::chrono_literals;

// Any host on the link can forge senders, and any controller can name
// thousands of addresses: what is asked outside the rounds is paced.
constexpr size_t learnBatch = 64;  // new ones asked in any one second
constexpr auto learnPace = 1s;
constexpr auto learnInterval = 20s;           // per address, outside the rounds
constexpr size_t maxLearnQueue = maxLearnt;   // waiting their turn
constexpr size_t maxOffered = 4 * maxLearnt;  // times kept for learnInterval
constexpr size_t maxListEntries = 256;        // entries of one list used
constexpr size_t listsPerCycle = 64;
constexpr auto listInterval = std::chrono::minutes(5);

uint32_t numeric(const IPv4& ip) {
  return uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | uint32_t{ip[3]};
}

bool isSpaceOrNul(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether mDNS lists a device at `ip` on port 80: that one stays the card.
bool listedByMdns(const Record& r, const std::string& dotted) {
  return std::any_of(r.devices.begin(), r.devices.end(), [&](const auto& entry) {
    const Device& d = *entry.second;
    return d.Online && d.Port == 80 && d.IP == dotted;
  });
}

// The addresses of a list's first entries, as decodeNodeList returns them.
std::vector<uint32_t> nodeAddresses(const json::value& doc) {
  std::vector<uint32_t> out;
  const json::object* top = doc.if_object();
  const json::value* nodes = top != nullptr ? top->if_contains("nodes") : nullptr;
  const json::array* list = nodes != nullptr ? nodes->if_array() : nullptr;
  if (list == nullptr) return out;
  const size_t used = std::min(list->size(), maxListEntries);
  for (size_t i = 0; i < used; ++i) {
    const json::object* entry = (*list)[i].if_object();
    const json::value* ip = entry != nullptr ? entry->if_contains("ip") : nullptr;
    const json::string* text = ip != nullptr ? ip->if_string() : nullptr;
    if (text == nullptr) continue;
    const auto at = parseDottedAddress(std::string_view(text->data(), text->size()));
    if (!at || !privateAddress(*at)) continue;
    if (std::find(out.begin(), out.end(), *at) == out.end()) out.push_back(*at);
  }
  return out;
}

// Feeds a list's body to a JSON parser, up to maxNodeListBytes.
struct ListReader {
  json::stream_parser parser;
  size_t bytes = 0;

  DecodeStatus feed(std::string_view piece) {
    bytes += piece.size();
    if (bytes > maxNodeListBytes) return DecodeStatus::failed;
    json::error_code ec;
    parser.write_some(piece.data(), piece.size(), ec);
    if (ec) return DecodeStatus::failed;
    return parser.done() ? DecodeStatus::done : DecodeStatus::more;
  }
};

// Asks one batch of candidates and remembers those that answer usefully,
// each counted against its source's limit.
void askCandidates(State& st, const std::vector<Candidate>& batch) {
  std::vector<infoQuery> queries;
  queries.reserve(batch.size());
  for (const Candidate& c : batch) {
    queries.push_back({infoURL(dottedText(c.ip), 80), [&st, c](const infoReply& reply) {
                         if (!controllerDocument(reply)) return;
                         const int64_t answeredAt = nowMillis();
                         st.change([&](Record& r) {
                           Remembered* m = learn(r, c);
                           if (m == nullptr) return false;
                           return storeAddressInfo(*m, reply, answeredAt, Clock::now());
                         });
                       }});
  }
  fetchInfoDocuments(queries);
}

// Asks the queued candidates, one batch at a time and at most learnBatch in
// each second's window, until the queue is empty: a lone new sender is asked
// at once, a crowd at the pace.
void learnQueued(State& st) {
  for (;;) {
    std::vector<Candidate> batch;
    Clock::time_point wait{};
    st.change([&](Record& r) {
      AddressBook& book = addressBook(r);
      const auto now = Clock::now();
      if (now - book.learnWindow >= learnPace) {
        book.learnWindow = now;
        book.askedInWindow = 0;
      }
      while (!book.learnQueue.empty() && book.askedInWindow < learnBatch) {
        batch.push_back(std::move(book.learnQueue.front()));
        book.learnQueue.pop_front();
        ++book.askedInWindow;
      }
      if (batch.empty() && book.learnQueue.empty()) book.learning = false;
      if (batch.empty() && !book.learnQueue.empty()) wait = book.learnWindow + learnPace;
      return false;
    });
    if (!batch.empty()) {
      askCandidates(st, batch);
    } else if (wait != Clock::time_point{}) {
      std::this_thread::sleep_until(wait);
    } else {
      return;
    }
  }
}

// Offers the private addresses a controller's list names.
void offerListed(State& st, const json::value& doc, const std::string& via) {
  const auto found = nodeAddresses(doc);
  bool start = false;
  std::string notice;
  const auto when = Clock::now();
  st.change([&](Record& r) {
    for (const uint32_t ip : found) {
      Offer o = offerCandidate(r, {ip, Source::list, via}, when);
      start = start || o.start;
      if (!o.notice.empty()) notice = std::move(o.notice);
    }
    return false;
  });
  if (!notice.empty()) diagnostic(notice);
  if (start) startLearning(st);
}

}  // namespace

std::optional<NodeBroadcast> parseNodeBroadcast(std::span<const uint8_t> datagram, const IPv4& sender) {
  if (datagram.size() < 40 || datagram[0] != 255 || datagram[1] != 1) return std::nullopt;
  const auto bytes = datagram.first(std::min(datagram.size(), broadcastBytes));
  NodeBroadcast out;
  out.ip = uint32_t{bytes[2]} << 24 | uint32_t{bytes[3]} << 16 | uint32_t{bytes[4]} << 8 | uint32_t{bytes[5]};
  if (out.ip != numeric(sender)) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(bytes.data() + 6), 32);
  while (!name.empty() && isSpaceOrNul(name.back())) name.pop_back();
  out.name = std::move(name);
  out.type = bytes[38] & 0x7F;
  out.on = (bytes[38] & 0x80) != 0;
  out.unit = bytes[39];
  if (bytes.size() >= 44)
    out.build = uint32_t{bytes[40]} | uint32_t{bytes[41]} << 8 | uint32_t{bytes[42]} << 16 |
                uint32_t{bytes[43]} << 24;
  return out;
}

Remembered* learn(Record& r, const Candidate& c) {
  const Endpoint at{c.ip, 80};
  if (Remembered* known = findRemembered(r, endpointText(at))) return known;
  AddressBook& book = addressBook(r);
  if (countFrom(book, c.source) >= maxLearnt) return nullptr;
  Remembered& m = book.remembered.emplace_back();
  m.at = at;
  m.text = endpointText(at);
  m.source = c.source;
  m.via = c.via;
  Device& d = m.device;
  d.ID = d.Instance = d.Name = m.text;
  d.Service = "wled";
  d.IP = dottedText(c.ip);
  d.Port = 80;
  return &m;
}

std::vector<uint32_t> decodeNodeList(std::string_view body) {
  ListReader reader;
  if (reader.feed(body) != DecodeStatus::done) return {};
  return nodeAddresses(reader.parser.release());
}

Offer offerCandidate(Record& r, const Candidate& c, Clock::time_point now) {
  Offer out;
  AddressBook& book = addressBook(r);
  // Cheapest first: a forger's repeats end here.
  if (const auto it = book.offeredAt.find(c.ip);
      it != book.offeredAt.end() && now - it->second < learnInterval)
    return out;
  if (refusedHostAddress(r, c.ip)) return out;
  const std::string dotted = dottedText(c.ip);
  const Remembered* known = findRemembered(r, dotted);
  if ((known != nullptr && known->device.Online) || listedByMdns(r, dotted)) return out;
  if (known == nullptr && countFrom(book, c.source) >= maxLearnt) {
    bool& said = c.source == Source::list ? book.listsFullReported : book.broadcastsFullReported;
    if (!said) {
      said = true;
      out.notice = "tavorinex-finder: " + std::to_string(maxLearnt) + " addresses learnt from " +
                   (c.source == Source::list ? "lists" : "broadcasts") +
                   " are kept; further ones are ignored";
    }
    return out;
  }
  if (book.learnQueue.size() >= maxLearnQueue) return out;
  if (book.offeredAt.size() >= maxOffered) {
    std::erase_if(book.offeredAt, [&](const auto& entry) { return now - entry.second >= learnInterval; });
    if (book.offeredAt.size() >= maxOffered) return out;
  }
  book.offeredAt[c.ip] = now;
  book.learnQueue.push_back(c);
  out.start = !book.learning;
  book.learning = true;
  return out;
}

void startLearning(State& st) {
  const auto stop = [&st] {
    st.change([](Record& r) {
      AddressBook& book = addressBook(r);
      book.learnQueue.clear();
      book.learning = false;
      return false;
    });
  };
  if (!runDetached([&st] { learnQueued(st); }, stop)) stop();
}

void askNodeLists(State& st) {
  const auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, std::string>> due;  // last asked (or never), endpoint text
  st.change([&](Record& r) {
    AddressBook& book = addressBook(r);
    std::unordered_set<std::string> current;
    // Only those that have given a document: a peer that cannot is not
    // asked for more.
    const auto consider = [&](const Device& d) {
      if (!d.Online || d.IP.empty() || !d.infoAt) return;
      std::string at = hostPortText(d.IP, d.Port == 0 ? 80 : d.Port);
      if (!current.insert(at).second) return;
      const auto it = book.listAskedAt.find(at);
      const bool never = it == book.listAskedAt.end();
      const Clock::time_point asked = never ? Clock::time_point{} : it->second;
      if (never || now - asked >= listInterval) due.emplace_back(asked, std::move(at));
    };
    for (const auto& entry : r.devices) consider(*entry.second);
    for (const Remembered& m : book.remembered) {
      if (m.lastAnswer != 0) consider(m.device);
    }
    // Only the controllers that answer now are kept track of.
    std::erase_if(book.listAskedAt, [&](const auto& entry) { return current.count(entry.first) == 0; });
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (due.size() > listsPerCycle) due.resize(listsPerCycle);
    for (const auto& d : due) book.listAskedAt[d.second] = now;
    return false;
  });
  if (due.empty()) return;
  std::vector<HttpQuery> queries;
  queries.reserve(due.size());
  for (const auto& entry : due) {
    queries.push_back({"http://" + entry.second + "/json/nodes", [&st, via = entry.second] {
                         auto reader = std::make_shared<ListReader>();
                         return BodyReader{
                             [reader](std::string_view piece) { return reader->feed(piece); },
                             [&st, reader, via] { offerListed(st, reader->parser.release(), via); }};
                       }});
  }
  fetchDocuments(queries);
}

}  // namespace tf
