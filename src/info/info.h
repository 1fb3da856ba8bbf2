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

// One batch of info requests, all in parallel; returns when all have ended.
void fetchInfo(State& st);

// "aabbccddeeff" -> "AA:BB:CC:DD:EE:FF"; any text not 12 bytes long unchanged.
std::string formatMAC(std::string_view text);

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

// The members of the info document that are used; missing ones are empty or 0.
struct infoLEDs {
  int64_t Count = 0;
  bool operator==(const infoLEDs&) const = default;
};
struct infoReply {
  std::string Name;
  std::string Ver;
  std::string MAC;
  std::string Product;
  std::string Brand;
  infoLEDs LEDs;
  bool operator==(const infoReply&) const = default;
};

// One document to ask for: `url` is "http://A.B.C.D[:P]/path" with a numeric
// IPv4 address (anything else is not asked); `onReply` gets the reply, on the
// calling thread, if it decodes.
struct infoQuery {
  std::string url;
  std::function<void(const infoReply&)> onReply;
};
// Asks for every document at once on the calling thread and returns when
// every request has ended, each within 2 s of the call, redirects included.
// Redirects are followed, at most 10 in a row, only on http and to the same
// address (any port and path); any other ends that document unanswered. No
// name is resolved and no proxy is used.
void fetchInfoDocuments(std::span<const infoQuery> queries);
// The same, with `limited` asked beside `queries` but at most `inFlight` of
// them at once (none when 0): each of those starts as another ends, and
// ends within 2 s of its own start.
void fetchInfoDocuments(std::span<const infoQuery> queries, std::span<const infoQuery> limited,
                        size_t inFlight);

// Writes a decoded reply into the device, inside State::change. Returns true
// when a field the device list shows changed (the fetch time is not shown).
bool storeInfo(Device& d, const infoReply& reply, Clock::time_point now);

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

// Controllers added by address.
// How many of them are asked at once, by a sweep or by an info batch: each
// new address may cost an ARP look-up, and the system keeps a table of 1024.
inline constexpr size_t addressesInFlight = 256;
// "tavorinex" when the version's leading number is 2 or more, else "wled".
std::string_view serviceOfVersion(std::string_view version);
// Writes a usable answer into a remembered entry, inside State::change: its
// device takes the document's fields as storeInfo writes them, the name of the
// document (or the address text) as instance, the service from the version,
// online and seen at `now`. Returns true: the list shows the new time.
bool storeAddressInfo(Remembered& m, const infoReply& reply, int64_t now, Clock::time_point mono);
// Marks an entry that gave no usable answer offline, inside State::change;
// true when the list shows the change.
bool markUnanswered(Remembered& m);
// Asks the controllers at `targets`, at most 256 at a time, and stores each
// usable answer in its remembered entry; an entry whose address gave none
// goes offline. With `rememberAnswering`, the addresses that answer and are
// not remembered yet are added, with what they said, once their batch of 256
// has ended, in address order, while there is room. Returns how many were
// added.
size_t askAddresses(State& st, std::span<const Endpoint> targets, bool rememberAnswering);
// Appends to an info batch's `queries` one for each remembered address, each
// answer stored as askAddresses does. Returns what to call once the batch has
// ended: it marks the addresses that did not answer offline.
std::function<void()> addressRound(State& st, std::vector<infoQuery>& queries);

}  // namespace tf
