// Application shell: start-up, single-instance hand-over, lifecycle and the
// local HTTP API on 127.0.0.1:47521.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/state.h"

namespace tf {

inline constexpr uint16_t listenPort = 47521;

// What the router needs of a request.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::optional<std::string> host;
  std::optional<std::string> secFetchSite;
  std::optional<std::string> origin;
  std::optional<std::string> ifNoneMatch;  // every such field, joined by ", "
  std::string body;
};

// What the server does once the reply has been written.
enum class AfterReply { nothing, exitSoon };

struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Shared, so that one device list serves every poll until it changes;
  // null for no body.
  std::shared_ptr<const std::string> body;
  AfterReply after = AfterReply::nothing;
};

// The lists served lately, as far as "/api/devices?since=<tag>" needs them
// to answer with what changed since a list the page holds: one entry per
// listed device, at most `keptGone` removals and `keptTags` tags, whatever
// the program runs for.
struct ListHistory {
  static constexpr size_t keptGone = 6144;
  static constexpr size_t keptTags = 64;
  uint64_t generation = 0;   // moves with each list kept
  uint64_t lastUnkeyed = 0;  // the last generation in which two devices shared an id
  struct Entry {
    std::string json;
    uint64_t changed = 0;  // the generation that first showed `json`
  };
  std::unordered_map<std::string, Entry> devices;
  std::vector<std::string> order;  // ids, as the list shows them
  uint64_t orderChanged = 0;
  std::deque<std::pair<std::string, uint64_t>> gone;  // id, generation it went in
  uint64_t goneForgotten = 0;                         // the last generation dropped from `gone`
  std::deque<std::pair<std::string, uint64_t>> tags;  // entity tag, generation
  std::string tail;                                   // the list's members after its devices
};

// The HTTP API of one state record, with the device-list body last built
// (shared by the requests that find the list unchanged).
struct Api {
  explicit Api(State& state) : st(state) {}
  State& st;
  std::mutex listGuard;  // guards the four below
  std::shared_ptr<const std::string> listBody;
  std::string listTag;           // bodyETag of `listBody`
  uint64_t listBodyVersion = 0;  // the list version `listBody` shows
  ListHistory history;           // up to `listBody`
};

// The route table: host check, canonical-path redirect, refusal (403) of
// every "/api/..." request a browser marks as cross-site, exact-path routes.
// Every reply carries "X-Content-Type-Options: nosniff", API replies
// "Cross-Origin-Resource-Policy: same-origin", the page the headers that
// forbid framing it. "/api/devices?since=<tag>" answers, when it can tell,
// {"changed":[devices],"removed":[ids],"order":[ids] (when it moved), and
// the list's other members}: what changed since the list tagged <tag>; it
// answers the whole list otherwise.
HttpReply route(Api& api, const HttpRequest& req);

// The plain-text error reply: `message` and a newline.
HttpReply plainError(unsigned status, std::string_view message);

// The path with repeated slashes, "." and ".." segments removed; a trailing
// slash is kept. Equal to `path` when it is already canonical.
std::string canonicalPath(std::string_view path);

// The "/api/devices" body and its entity tag; moves `lastPoll` to now.
struct ListReply {
  std::shared_ptr<const std::string> body;
  std::string etag;
};
ListReply devicesList(Api& api);
// devicesList's body alone.
std::shared_ptr<const std::string> devicesReply(Api& api);

// Whether an If-None-Match field value names `etag`: "*", or a list of
// tags one of which is `etag` compared weakly (a W/ prefix ignored).
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// The program: binds the port (taking it over from an earlier instance),
// starts the server and the background tasks, opens the browser. Returns
// only when the hand-over failed; the caller then exits with status 0.
void runFinder(State& st);

}  // namespace tf
