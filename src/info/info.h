// Device info fetch: asks every online controller with an address for its
// "/json/info" document and stores what it says.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/state.h"

namespace tf {

// "aabbccddeeff" -> "AA:BB:CC:DD:EE:FF"; any text not 12 bytes long unchanged.
std::string formatMAC(std::string_view text);
// An access point's address as shown: formatMAC's form, ASCII letters
// upper-cased ("aa:bb:cc:dd:ee:ff" -> "AA:BB:CC:DD:EE:FF").
std::string formatBSSID(std::string_view text);

// "http://IP/json/info" for port 0 or 80, "http://IP:PORT/json/info" otherwise.
std::string infoURL(std::string_view ip, uint16_t port);

// A device chosen for this batch and the address to ask.
struct infoTarget {
  Device* device = nullptr;
  std::string url;
};
// Every online device with an IP whose last successful fetch is more than
// 20 s before `now` (or never happened); read under the state lock.
std::vector<infoTarget> selectInfoTargets(State& st, Clock::time_point now);

// The devices of a batch at one address and port, asked with one request
// whose document they share.
struct infoGroup {
  std::string url;
  std::vector<Device*> devices;
};
// `targets` grouped by their address, in the order of each address's first
// device.
std::vector<infoGroup> groupInfoTargets(std::vector<infoTarget> targets);

// The members of the info document that are used; missing ones are empty or 0.
struct infoLEDs {
  int64_t Count = 0;
  bool Counted = false;  // "count" was there, as a number (Count may be 0 either way)
  bool operator==(const infoLEDs&) const = default;
};
struct infoReply {
  std::string Name;
  std::string Ver;
  std::string MAC;
  std::string Product;
  std::string Brand;
  infoLEDs LEDs;
  // The HTTP status of the reply that held the document; 0 for a body
  // decoded on its own. Any status's body is decoded alike.
  unsigned Status = 0;
  // Kept when present with the right type, absent otherwise: unlike the
  // members above, a wrongly typed one never makes the reply unusable.
  FleetValues Fleet;
  bool operator==(const infoReply&) const = default;
};

// One document to ask for: `url` is "http://A.B.C.D[:P]/path" with a numeric
// IPv4 address (anything else is not asked); `onReply` gets the reply, on the
// calling thread, if it decodes.
struct infoQuery {
  std::string url;
  std::function<void(const infoReply&)> onReply;
};
// Asks for every document at once with fetchDocuments, each body read by an
// InfoDecoder.
void fetchInfoDocuments(std::span<const infoQuery> queries);
// The same, with `limited` asked beside `queries` but at most `inFlight` of
// them at once, as fetchDocuments does.
void fetchInfoDocuments(std::span<const infoQuery> queries, std::span<const infoQuery> limited,
                        size_t inFlight);
// The same, with `limited` asked beside `queries` but at most `inFlight` of
// them at once (none when 0): each of those starts as another ends, and
// ends within 2 s of its own start.
void fetchInfoDocuments(std::span<const infoQuery> queries, std::span<const infoQuery> limited,
                        size_t inFlight);

// One batch of info requests to the mDNS devices, all in parallel; returns
// when all have ended.
void fetchInfo(State& st);
// That batch's queries, each reply stored with storeInfo; `fetchInfo` asks
// them. Others may be added to the batch before it is asked.
std::vector<infoQuery> deviceInfoQueries(State& st);

// Writes a decoded reply into the device, inside State::change; `readAt` is
// the wall-clock time of the read (Unix ms). An uptime lower than the one
// of the previous read marks a restart, dated by the new uptime, no earlier
// than that read. Returns true when a field the device list shows changed
// (the fetch time and the fleet values are not shown).
bool storeInfo(Device& d, const infoReply& reply, Clock::time_point fetchedAt, int64_t readAt = nowMillis());

// The bytes of text a device keeps from `reply` once stored: its name
// (when it is not the instance label), version, MAC, product, access point,
// architecture and release.
size_t infoTextBytes(const Device& d, const infoReply& reply);
// storeInfo within the kept-text budget, inside State::change. A reply whose
// text does not fit the room the budget leaves the device is not stored: it
// keeps what it had and is asked again by the next batch.
bool storeInfoWithin(Record& r, Device& d, const infoReply& reply, Clock::time_point fetchedAt,
                     int64_t readAt = nowMillis());

// Reads the first JSON value of a body given in pieces, keeping only the used
// members; memory stays bounded whatever the body holds. A reply whose used
// text members hold more than 4 KiB together, as stored, fails; so does
// nesting deeper than 1000.
struct InfoParser;
struct InfoDecoder {
  InfoDecoder();
  ~InfoDecoder();
  InfoDecoder(InfoDecoder&&) noexcept;
  InfoDecoder& operator=(InfoDecoder&&) noexcept;
  std::unique_ptr<InfoParser> parser;
};

enum class DecodeStatus {
  more,    // the first value is not complete yet
  done,    // the first value is complete; later bytes are not needed
  failed,  // the body cannot give a usable reply
};

// Feeds the next piece of the body; once not `more`, later pieces are ignored.
DecodeStatus feedInfo(InfoDecoder& decoder, std::string_view piece);
// The reply once the status is `done`; nullopt otherwise (a body that ended
// before its first value was complete included).
std::optional<infoReply> infoResult(const InfoDecoder& decoder);
// The same for a body held whole.
std::optional<infoReply> decodeInfo(std::string_view body);

// The HTTP/1.1 GET client the info fetch asks with; it serves any document.
// What reads one reply's body: `feed` gets the body's pieces in order while it
// says `more`; `done` is called once `feed` has said `done` and the request
// has ended. A `feed` that throws fails the reply.
// `status`, when given, gets the reply's status code before any piece.
struct BodyReader {
  std::function<DecodeStatus(std::string_view piece)> feed;
  std::function<void()> done;
  std::function<void(unsigned code)> status = {};
};
// One document to ask for: `url` is "http://A.B.C.D[:P]/path" with a numeric
// IPv4 address (anything else is not asked); `reader` makes a fresh reader
// for the reply, once its final head has arrived.
struct HttpQuery {
  std::string url;
  std::function<BodyReader()> reader;
};
// Asks for every document at once on the calling thread and returns when
// every request has ended, each within 2 s of the call, redirects included.
// Redirects are followed, at most 10 in a row, only on http and to the same
// address (any port and path); any other ends that document unread. No name
// is resolved and no proxy is used. Readers are called on the calling thread.
// `limited` are asked beside `queries`, but at most `inFlight` of them at once
// (none when 0): each of those starts as another ends, and ends within 2 s of
// its own start.
void fetchDocuments(std::span<const HttpQuery> queries, std::span<const HttpQuery> limited = {},
                    size_t inFlight = 0);

}  // namespace tf
