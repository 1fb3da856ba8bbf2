// The device side of the info fetch: which devices are asked, the address
// of their document, and what an answer writes into them.
#include <algorithm>
#include <unordered_map>

#include "info/info.h"
#include "text/text.h"

namespace tf {

namespace {

// Compared with `<=` in `selectInfoTargets`, so a document read exactly 20 seconds ago still
// counts as fresh.
constexpr auto freshness = std::chrono::seconds(20);

}  // namespace

// Only the length is checked, not that the characters are hex digits: "a4cf12ab34cd" becomes
// "A4:CF:12:AB:34:CD", and text of another length comes back unchanged, lower case included.
std::string formatMAC(std::string_view text) {
  if (text.size() != 12) return std::string(text);
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) out.push_back(':');
    for (size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c);
    }
  }
  return out;
}

// Upper-cases once more because `formatMAC` returns text that already has colons (17 characters)
// untouched.
std::string formatBSSID(std::string_view text) {
  std::string out = formatMAC(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::string infoURL(std::string_view ip, uint16_t port) {
  // No port (0) is HTTP's own.
  return "http://" + hostPortText(ip, port == 0 ? 80 : port) + "/json/info";
}

// The raw device pointers leave the read with the result, so the devices must stay alive until
// their answers are stored.
std::vector<infoTarget> selectInfoTargets(State& st, Clock::time_point now) {
  return st.read([&](const Record& r) {
    std::vector<infoTarget> out;
    for (const auto& [id, d] : r.devices) {
      if (!d->Online || d->IP.empty()) continue;
      // `storeInfo` sets `infoAt`, so a device whose request failed or whose answer was refused
      // stays eligible for the next fetch.
      if (d->infoAt && now - *d->infoAt <= freshness) continue;
      out.push_back({d.get(), infoURL(d->IP, d->Port)});
    }
    return out;
  });
}

namespace {

// The fleet values of one read; a restart shows as an uptime lower than the
// one read before.
void storeFleet(Device::Fleet& f, const FleetValues& v, int64_t readAt) {
  // A `read` of 0 means there is no earlier read to compare with; an equal uptime is not a
  // restart.
  if (f.read != 0 && v.Uptime && f.values.Uptime && *v.Uptime < *f.values.Uptime) {
    // It restarted between the two reads, `uptime` seconds before this one
    // as far as its clock tells; the division keeps the product in range.
    const int64_t since = readAt - f.read;
    // With reads at 40000 and 100000 ms, an uptime of 25 s gives 75000. An uptime of 90 s does not
    // fit into the 60 s between them, so the earlier read's time, 40000, is used.
    const int64_t at = *v.Uptime < since / 1000 ? readAt - *v.Uptime * 1000 : f.read;
    // If the clock was set back between the reads, `f.read` lies ahead of `readAt`; the cap keeps
    // the restart out of the future.
    f.restarted = std::min(at, readAt);
  }
  // Must follow the comparison above, which needs the previous uptime. The values are replaced as
  // a whole, so one absent from this reply does not survive from the last.
  f.values = v;
  if (f.values.BSSID) f.values.BSSID = formatBSSID(*f.values.BSSID);
  f.read = readAt;
}

}  // namespace

// Returns whether a displayed field really changed; storing the same answer again gives false
// although the read times move on.
bool storeInfo(Device& d, const infoReply& reply, Clock::time_point fetchedAt, int64_t readAt) {
  bool shown = false;
  const auto set = [&](std::string& field, std::string value) {
    if (field == value) return;
    field = std::move(value);
    shown = true;
  };
  // An empty name keeps the one already known, whereas the other texts are overwritten even by
  // empty ones.
  if (!reply.Name.empty()) set(d.Name, reply.Name);
  set(d.Version, reply.Ver);
  if (d.LEDs != reply.LEDs.Count) {
    d.LEDs = reply.LEDs.Count;
    shown = true;
  }
  d.infoAt = fetchedAt;                      // not shown
  storeFleet(d.fleet, reply.Fleet, readAt);  // not shown either
  set(d.MAC, formatMAC(reply.MAC));
  set(d.Product, trimSpace(reply.Brand + " " + reply.Product));
  return shown;
}

// Groups keep the order in which their addresses first appear: A, B, A gives A with two devices,
// then B with one.
std::vector<infoGroup> groupInfoTargets(std::vector<infoTarget> targets) {
  std::vector<infoGroup> out;
  std::unordered_map<std::string, size_t> byURL;
  for (auto& t : targets) {
    // The map copies the address as its key, so moving `t.url` out below is harmless. It holds an
    // index because `out` may reallocate as it grows.
    const auto [it, added] = byURL.try_emplace(t.url, out.size());
    if (added) out.push_back({std::move(t.url), {}});
    out[it->second].devices.push_back(t.device);
  }
  return out;
}

// Measures the texts in the form they are kept, so a 12-character MAC counts as 17 bytes; it has
// to stay in step with the formatting in `storeInfo`.
size_t infoTextBytes(const Device& d, const infoReply& reply) {
  const std::string& name = reply.Name.empty() ? d.Name : reply.Name;
  // A name equal to the instance name is not charged.
  const size_t nameBytes = name == d.Instance ? 0 : name.size();
  const auto optional = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  const FleetValues& f = reply.Fleet;
  return nameBytes + reply.Ver.size() + formatMAC(reply.MAC).size() +
         trimSpace(reply.Brand + " " + reply.Product).size() + (f.BSSID ? formatBSSID(*f.BSSID).size() : 0) +
         optional(f.Arch) + optional(f.Release);
}

bool storeInfoWithin(Record& r, Device& d, const infoReply& reply, Clock::time_point fetchedAt,
                     int64_t readAt) {
  const size_t bytes = infoTextBytes(d, reply);
  // A reply that exactly fills the room is accepted. A refused one changes nothing on the device,
  // and its false looks the same to the caller as an unchanged display.
  if (bytes > keptTextRoom(r, d, KeptKind::info)) return false;
  chargeKeptText(r, d, KeptKind::info, bytes);
  return storeInfo(d, reply, fetchedAt, readAt);
}

std::vector<infoQuery> deviceInfoQueries(State& st) {
  // One request per address and port, however many instances it serves.
  std::vector<infoGroup> groups = groupInfoTargets(selectInfoTargets(st, Clock::now()));
  std::vector<infoQuery> queries;
  queries.reserve(groups.size());
  for (auto& g : groups) {
    // The callback keeps a reference to `st` and the bare device pointers, so both must outlive
    // the query.
    queries.push_back({std::move(g.url), [&st, devices = std::move(g.devices)](const infoReply& reply) {
                         st.change([&](Record& r) {
                           // Taken once when the answer is applied, so all devices behind one
                           // address get the same times.
                           const auto fetchedAt = Clock::now();
                           const int64_t readAt = nowMillis();
                           bool shown = false;
                           // The store stands left of `||`, so it runs for every device even after
                           // one has reported a change.
                           for (Device* d : devices)
                             shown = storeInfoWithin(r, *d, reply, fetchedAt, readAt) || shown;
                           return shown;
                         });
                       }});
  }
  return queries;
}

// The temporary vector lives until the call returns, which the documents need because they refer
// to its elements.
void fetchInfo(State& st) { fetchInfoDocuments(deviceInfoQueries(st)); }

namespace {

// Each info document read by an InfoDecoder; `queries` outlive the result.
std::vector<HttpQuery> infoDocuments(std::span<const infoQuery> queries) {
  std::vector<HttpQuery> documents;
  documents.reserve(queries.size());
  for (const infoQuery& q : queries) {
    documents.push_back({q.url, [&q] {
                           struct Read {
                             InfoDecoder decoder;
                             unsigned status = 0;
                           };
                           // Made anew on each call: the HTTP client asks for a reader per reply
                           // head, so a redirect's reply leaves nothing in the decoder of the
                           // next. The three callbacks share ownership of it.
                           auto read = std::make_shared<Read>();
                           return BodyReader{
                               [read](std::string_view piece) { return feedInfo(read->decoder, piece); },
                               [read, &q] {
                                 // Without a usable result `onReply` is not called at all, so the
                                 // callback never has to handle a failure.
                                 auto reply = infoResult(read->decoder);
                                 if (!reply || !q.onReply) return;
                                 reply->Status = read->status;
                                 q.onReply(*reply);
                               },
                               [read](unsigned code) { read->status = code; }};
                         }});
  }
  return documents;
}

}  // namespace

void fetchInfoDocuments(std::span<const infoQuery> queries) { fetchDocuments(infoDocuments(queries)); }

void fetchInfoDocuments(std::span<const infoQuery> queries, std::span<const infoQuery> limited,
                        size_t inFlight) {
  // At most `inFlight` of the limited documents are open at once, and with 0 none of them is
  // asked. Both temporary lists last until the batch ends, as its requests refer to them.
  fetchDocuments(infoDocuments(queries), infoDocuments(limited), inFlight);
}

}  // namespace tf
