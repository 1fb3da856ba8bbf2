// Application shell: start-up, single-instance hand-over, lifecycle and the
// local HTTP API on 127.0.0.1:47521.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The HTTP API of one state record, with the device-list body last built
// (shared by the requests that find the list unchanged).
struct Api {
  explicit Api(State& state) : st(state) {}
  State& st;
  std::mutex listGuard;  // guards the two below
  std::shared_ptr<const std::string> listBody;
  uint64_t listBodyVersion = 0;  // the list version `listBody` shows
};

// The route table: host check, canonical-path redirect, refusal (403) of
// every "/api/..." request a browser marks as cross-site, exact-path routes.
// Every reply carries "X-Content-Type-Options: nosniff", API replies
// "Cross-Origin-Resource-Policy: same-origin", the page the headers that
// forbid framing it.
HttpReply route(Api& api, const HttpRequest& req);

// The plain-text error reply: `message` and a newline.
HttpReply plainError(unsigned status, std::string_view message);

// The path with repeated slashes, "." and ".." segments removed; a trailing
// slash is kept. Equal to `path` when it is already canonical.
std::string canonicalPath(std::string_view path);

// The "/api/devices" body; moves `lastPoll` to now.
std::shared_ptr<const std::string> devicesReply(Api& api);

// The program: binds the port (taking it over from an earlier instance),
// starts the server and the background tasks, opens the browser. Returns
// only when the hand-over failed; the caller then exits with status 0.
void runFinder(State& st);

// The remembered-address file as read at start-up.
struct AddressFileRead {
  std::vector<Endpoint> list;  // empty when there is no file or it was kept aside
  bool writable = true;        // false: no folder, or a bad file that could not be moved
};
// Reads the file at `path`. One that cannot be read or parsed is renamed with
// a ".bad" suffix (never over an earlier one) and named in one diagnostic line (see diagnostic).
AddressFileRead readAddressFile(const std::filesystem::path& path);
// Writes `list` to the file at `path`, replacing it whole (see replaceFile).
std::error_code writeAddressFile(const std::filesystem::path& path, std::span<const Endpoint> list);

}  // namespace tf
