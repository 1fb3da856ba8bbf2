// Controllers known by address rather than by mDNS: the text forms a user may
// type, the remembered list and its file, adding, sweeping, forgetting, and
// asking them with the info fetch.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "info/info.h"
#include "platform/platform.h"
#include "state/state.h"

namespace tf {

inline constexpr size_t maxRemembered = 1024;
// Ranges waiting for their sweep: each takes 2 s or more.
inline constexpr size_t maxQueuedSweeps = 16;
// How many addresses are asked at once, by a sweep or by an info batch: each
// new address may cost an ARP look-up, and the system keeps a table of 1024.
inline constexpr size_t addressesInFlight = 256;

// How a controller known by address came to be known: added by the user, or
// learnt from its own broadcast or from another controller's list. Only the
// user's are saved and listed in "/api/addresses"; the learnt ones announce
// themselves again on every run.
enum class Source { address, broadcast, list };
// Addresses learnt from broadcasts, and from lists, kept at most (each).
inline constexpr size_t maxLearnt = 1024;

// A controller known by its address.
struct Remembered {
  Endpoint at;
  std::string text;        // endpointText(at): how it is listed and named in requests
  int64_t lastAnswer = 0;  // Unix milliseconds of its last usable info document; 0: none yet
  // What it says of itself: listed among the devices once it has answered,
  // unless an mDNS device has the same address and port.
  Device device;
  Source source = Source::address;
  std::string via;  // for Source::list: the endpoint text of the controller whose list named it
};

// An address heard of, waiting to be asked for its info document.
struct Candidate {
  uint32_t ip = 0;
  Source source = Source::broadcast;
  std::string via;
};

// This folder's part of the shared record (Record::addressBook), reached only
// inside State::change and State::read.
struct AddressBook {
  // Controllers known by address, in the order added; at most maxRemembered.
  std::vector<Remembered> remembered;
  // Single addresses waiting to be asked, all at once, by one task.
  std::vector<Endpoint> askQueue;
  bool asking = false;  // that task runs; it ends once the queue is empty
  // Prefixes and ranges waiting to be swept, one after another (first, last);
  // at most maxQueuedSweeps.
  std::vector<std::pair<uint32_t, uint32_t>> sweepQueue;
  bool sweeping = false;  // a sweep runs; it ends once the queue is empty
  // The file that keeps `remembered` (empty: none), and its one writer at a
  // time: a change made while it writes makes it write once more.
  std::filesystem::path addressFile;
  bool saving = false;
  bool saveAgain = false;
  // Addresses heard of and not known yet, asked by one task at a pace that no
  // forger can raise (startLearning), and when each was last offered, so
  // that none is asked more often than once per 20 s outside the rounds.
  std::deque<Candidate> learnQueue;
  std::unordered_map<uint32_t, Clock::time_point> offeredAt;
  // The current second's window of that pace and how many it has asked.
  Clock::time_point learnWindow{};
  size_t askedInWindow = 0;
  // When each controller (by endpoint text) was last asked for its list.
  std::unordered_map<std::string, Clock::time_point> listAskedAt;
  bool learning = false;  // that task runs; it ends once the queue is empty
  // A source's full list is said once on stderr.
  bool broadcastsFullReported = false;
  bool listsFullReported = false;
};

// The record's address book, made on first use (and with it the device
// list's view of the controllers that have answered).
AddressBook& addressBook(Record& r);
// The record's address book; null while there is none.
const AddressBook* findAddressBook(const Record& r);

// `text` without the ASCII white space around it, as requests and the
// remembered-address file are read.
std::string_view trimAddressText(std::string_view text);

// What a user asked to add: one address (with its port), or a prefix or a
// range to sweep (port 80).
struct AddressRequest {
  bool sweep = false;
  uint32_t first = 0;  // first and last address, inclusive; equal for one address
  uint32_t last = 0;
  uint16_t port = 80;
  std::string error;  // a one-line reason when refused; empty when accepted
  // Refused for how the text is written, rather than for the addresses it names.
  bool formError = false;
};
// Reads "A.B.C.D", "A.B.C.D:P" (1 to 65535), "A.B.C.D/N" (N from 22 to 32,
// host bits ignored) or "A.B.C.D-A.B.C.E" (at most 1024 addresses), with
// white space around it, in at most 256 bytes. Refuses anything else, and
// any address in 0/8, 127/8, 224/4 or 240/4.
AddressRequest parseAddressRequest(std::string_view text);

// The remembered-address file: one address a line as `endpointText` writes
// it; blank lines and lines starting with '#' skipped, repeats ignored.
// nullopt when any other line is found or it lists more than 1024 addresses.
std::optional<std::vector<Endpoint>> parseAddressFile(std::string_view text);
// The file's text for `list`, with a comment saying what it is.
std::string addressFileText(std::span<const Endpoint> list);

// The remembered list, inside State::change or State::read.
// Adds `at` to the end of the remembered list as the user's, unless it is
// there already; a learnt entry at `at` becomes the user's. Returns the
// entry, or null when the user's list is full.
Remembered* remember(Record& r, const Endpoint& at);
// The entry (of any source) listed as `text`, or null.
Remembered* findRemembered(Record& r, std::string_view text);
const Remembered* findRemembered(const Record& r, std::string_view text);
// Removes the entry listed as `text`. Returns false when there is none.
bool forgetRemembered(Record& r, std::string_view text);
// How many entries came from `source`.
size_t countFrom(const AddressBook& book, Source source);
// "address", "broadcast" or "list".
std::string_view sourceName(Source source);
// The "/api/addresses" body: the user's entries in the order added, the sweep flag
// and the networks offered for a search.
std::string addressListJson(const Record& r, std::span<const std::string> suggest = {});

// The networks offered for a search, one per interface of `interfaces` in
// their order, each once: the interface's own network ("192.168.1.0/24")
// when its prefix is 22 bits or longer, else the /24 holding its address.
// None for a link-local address, nor for one a request could not name.
std::vector<std::string> suggestedNetworks(std::span<const InterfaceAddress> interfaces);

// "tavorinex" when the version's leading number is 2 or more, else "wled".
std::string_view serviceOfVersion(std::string_view version);
// Writes a usable answer into a remembered entry, inside State::change: its
// device takes the document's fields as storeInfo writes them, the name of the
// document (or the address text) as instance, the service from the version,
// online and seen at `answeredAt` (Unix milliseconds). Returns true: the list
// shows the new time.
bool storeAddressInfo(Remembered& m, const infoReply& reply, int64_t answeredAt, Clock::time_point fetchedAt);
// Whether an answer is a controller's, so that an address found by a sweep,
// a broadcast or another controller's list is taken: a 2xx reply whose
// document has a non-empty "ver" text or a "leds" object with a numeric
// "count". Any host can answer every address with something; a single
// address the user typed is kept whatever answers.
bool controllerDocument(const infoReply& reply);
// Marks an entry that gave no usable answer offline, inside State::change;
// true when the list shows the change.
bool markUnanswered(Remembered& m);
// Asks the controllers at `targets`, at most addressesInFlight at a time, and
// stores each usable answer in its remembered entry; an entry whose address
// gave none goes offline. With `rememberAnswering`, the addresses that answer
// and are not remembered yet are added, with what they said, once their batch
// has ended, in address order, while there is room, each only when its
// answer is controllerDocument. Returns how many were added.
size_t askAddresses(State& st, std::span<const Endpoint> targets, bool rememberAnswering);
// Appends to an info batch's `queries` one for each remembered address, each
// answer stored as askAddresses does. Returns the round's end, to call once
// the batch has ended: it marks the addresses that did not answer offline.
std::function<void()> startAddressRound(State& st, std::vector<infoQuery>& queries);

// The remembered-address file as read at start-up.
struct AddressFileRead {
  std::vector<Endpoint> list;  // empty when there is no file or it was kept aside
  bool writable = true;        // false: no folder, or a bad file that could not be moved
};
// Reads the file at `path`. One that cannot be read or parsed is renamed with
// a ".bad" suffix (never over an earlier one) and named in one diagnostic line.
AddressFileRead readAddressFile(const std::filesystem::path& path);
// Writes `list` to the file at `path`, replacing it whole (see replaceFile).
std::error_code writeAddressFile(const std::filesystem::path& path, std::span<const Endpoint> list);

// Remembers the addresses of the file at `path` and keeps later changes there
// (unless it was bad and could not be moved aside).
void loadAddresses(State& st, const std::filesystem::path& path);
// Writes the remembered addresses to their file, if they have one.
void saveAddresses(State& st);
// Why a change to the remembered addresses was not made: the reply's status
// and a one-line reason; status 0 when it was made.
struct Refusal {
  unsigned status = 0;
  std::string reason;
};
// One address is remembered, saved and asked at once on a task of its own; a
// prefix or range is queued for the sweeper. Refused with 400 when the list
// or the sweep queue is full or no sweep can be started, with 500 when the
// list cannot be saved (the address is then not remembered).
Refusal addAddress(State& st, const AddressRequest& request);
// Forgets the user's address listed as `text` and saves the list. Refused with 404
// when none is, with 500 when the list cannot be saved (the address is then
// kept).
Refusal forgetAddress(State& st, std::string_view text);
// Forgets every remembered address and saves the empty list. Refused with
// 500 when the list cannot be saved (the addresses are then kept).
Refusal forgetAllAddresses(State& st);

// Strict dotted "A.B.C.D" (no leading zeros, nothing around it).
std::optional<uint32_t> parseDottedAddress(std::string_view text);
// Whether `ip` is in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or
// 169.254.0.0/16: the only addresses a controller's list may lead to.
bool privateAddress(uint32_t ip);

// The controllers' own broadcasts (UDP port 65506): node information.
inline constexpr uint16_t broadcastPort = 65506;
// Bytes read of a datagram: the rest, if any, is not ours to read.
inline constexpr size_t broadcastBytes = 44;
struct NodeBroadcast {
  uint32_t ip = 0;
  std::string name;  // trailing NULs and white space dropped; bytes as sent
  uint8_t type = 0;  // board type
  bool on = false;   // its lights are on
  uint8_t unit = 0;
  std::optional<uint32_t> build;  // only in the 44-byte form
};
// The datagram's node information, when its first bytes are 255 and 1, it
// has at least 40 bytes and the address it carries is its sender's; only
// the first 44 bytes are read.
std::optional<NodeBroadcast> parseNodeBroadcast(std::span<const uint8_t> datagram, const IPv4& sender);

// Another controller's list ("/json/nodes"): the private addresses (see
// privateAddress) of its first 256 entries, each once, in order. Empty for
// anything that is not such a list.
std::vector<uint32_t> decodeNodeList(std::string_view body);
// A list's body is read up to this size; a longer one is not used.
inline constexpr size_t maxNodeListBytes = size_t{64} * 1024;

// Offers a controller heard of to be asked for its info document, inside
// State::change. Addresses known already (remembered and online, or online
// in mDNS on port 80), refused (refusedHostAddress), offered within the last
// 20 s, beyond their source's maxLearnt or beyond a full queue (1024) are
// not taken; the first refusal for a full source gives a notice to write
// once outside the lock.
struct Offer {
  bool start = false;  // it joined the queue and no task asks it: startLearning
  std::string notice;
};
Offer offerCandidate(Record& r, const Candidate& c, Clock::time_point now);
// The entry for a candidate that answered, inside State::change: the one
// at its address (port 80) if any, else a new one with the candidate's
// source, unless that source has maxLearnt entries already (null).
Remembered* learn(Record& r, const Candidate& c);
// Starts the task that asks the queued candidates, unless it runs: at most
// 64 a second, each batch within 2 s; those that answer usefully are
// remembered with their source.
void startLearning(State& st);
// The controllers that answer (mDNS devices and remembered ones, online, with
// an info document stored) are
// asked for their lists, each at most once every 5 minutes, at most 64 at
// once (those asked longest ago first); the private addresses named are
// offered. Returns when every list has been read or given up.
void askNodeLists(State& st);
// The listener on broadcastPort for the program's whole life, on a thread of
// its own; Record::broadcasts says whether it opened and counts what it used.
void listenForBroadcasts(State& st);

}  // namespace tf
