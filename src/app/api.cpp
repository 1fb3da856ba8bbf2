// The route table and the device-list reply. No I/O here: the server in
// server.cpp turns sockets into HttpRequest values and writes HttpReply ones.
#include <algorithm>
#include <boost/url/parse_query.hpp>
#include <unordered_set>

#include "addresses/addresses.h"
#include "app/lifecycle.h"
#include "discovery/discovery.h"
#include "web/web.h"

namespace tf {

HttpReply plainError(unsigned status, std::string_view message) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::make_shared<const std::string>(std::string(message) + "\n");
  return r;
}

namespace {

HttpReply noContent() {
  HttpReply r;
  r.status = 204;
  return r;
}

// DNS rebinding defence: a browser sends the name it resolved in Host.
bool trustedHost(const std::optional<std::string>& host) {
  static const std::string port = ":" + std::to_string(listenPort);
  static const std::string allowed[] = {"127.0.0.1" + port, "localhost" + port, "127.0.0.1", "localhost"};
  return host && std::find(std::begin(allowed), std::end(allowed), *host) != std::end(allowed);
}

// Browsers mark requests from other sites; plain clients send neither header.
bool crossSite(const HttpRequest& req) {
  if (req.secFetchSite) return *req.secFetchSite != "same-origin" && *req.secFetchSite != "none";
  static const std::string port = ":" + std::to_string(listenPort);
  return req.origin && *req.origin != "http://127.0.0.1" + port && *req.origin != "http://localhost" + port;
}

std::optional<HttpReply> refusePostOnly(const HttpRequest& req) {
  if (req.method != "POST") return plainError(405, "POST only");
  return std::nullopt;
}

// The decoded value of the query's first "since" parameter.
std::optional<std::string> sinceParam(std::string_view query) {
  if (query.empty()) return std::nullopt;
  const auto params = boost::urls::parse_query(boost::core::string_view(query.data(), query.size()));
  if (!params) return std::nullopt;
  for (const auto& p : *params)
    if (p.key == "since" && p.has_value) return p.value.decode();
  return std::nullopt;
}

// What changed since the list tagged `tag`, with the current list's tag;
// nothing when the history cannot tell.
std::optional<std::pair<std::string, std::string>> changesSince(Api& api, std::string_view tag) {
  std::lock_guard lock(api.listGuard);
  const ListHistory& h = api.history;
  const auto at = std::find_if(h.tags.rbegin(), h.tags.rend(), [&](const auto& t) { return t.first == tag; });
  if (at == h.tags.rend()) return std::nullopt;
  const uint64_t since = at->second;
  // Ids were not keys then, or removals since then are forgotten.
  if (since <= h.lastUnkeyed || since < h.goneForgotten) return std::nullopt;

  std::string out = "{\"changed\":[";
  bool first = true;
  for (const std::string& id : h.order) {
    const ListHistory::Entry& e = h.devices.at(id);
    if (e.changed <= since) continue;
    if (!first) out.push_back(',');
    first = false;
    out += e.json;
  }
  out += "],\"removed\":[";
  std::unordered_set<std::string_view> removed;
  for (auto g = h.gone.rbegin(); g != h.gone.rend() && g->second > since; ++g) {
    if (h.devices.count(g->first) != 0 || !removed.insert(g->first).second) continue;
    if (removed.size() > 1) out.push_back(',');
    appendJsonString(out, g->first);
  }
  out.push_back(']');
  // Only a list whose order moved carries it: a changed value alone
  // leaves every device where it was.
  if (h.orderChanged > since) {
    out += ",\"order\":[";
    for (size_t i = 0; i < h.order.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendJsonString(out, h.order[i]);
    }
    out.push_back(']');
  }
  out += h.tail;
  return std::pair{std::move(out), api.listTag};
}

HttpReply apiDevices(Api& api, const HttpRequest& req, std::string_view query) {
  ListReply list = devicesList(api);
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"ETag", list.etag}};
  // The page sends the tag of the list it holds and keeps that list when
  // nothing changed, without reading or parsing it again.
  const bool safe = req.method == "GET" || req.method == "HEAD";
  if (safe && req.ifNoneMatch && noneMatchHits(*req.ifNoneMatch, list.etag)) {
    r.status = 304;
    return r;
  }
  // With thousands listed, one changed device costs the page far less than
  // the whole list would.
  if (const auto since = safe ? sinceParam(query) : std::nullopt) {
    if (auto changes = changesSince(api, *since)) {
      r.headers[2].second = std::move(changes->second);
      r.body = std::make_shared<const std::string>(std::move(changes->first));
      return r;
    }
  }
  r.body = std::move(list.body);
  return r;
}

HttpReply apiScan(State& st, const HttpRequest& req) {
  if (auto refused = refusePostOnly(req)) return *refused;
  startScan(st, askControllers);
  return noContent();
}

HttpReply apiQuit(const HttpRequest& req) {
  if (auto refused = refusePostOnly(req)) return *refused;
  HttpReply r = noContent();
  r.after = AfterReply::exitSoon;
  return r;
}

HttpReply apiAddresses(State& st, const HttpRequest& req) {
  if (req.method == "GET" || req.method == "HEAD") {
    HttpReply r;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
    // Listed before the lock is taken: the system call may take a while.
    const std::vector<std::string> suggest = suggestedNetworks(usableInterfaces());
    r.body = std::make_shared<const std::string>(
        st.read([&](const Record& rec) { return addressListJson(rec, suggest); }));
    return r;
  }
  if (req.method != "POST") return plainError(405, "GET or POST only");
  const AddressRequest request = parseAddressRequest(req.body);
  // Tells the page, which words its own messages, whether the text was
  // malformed or named an address that is not taken.
  const auto refusal = [](unsigned status, std::string_view reason, bool form) {
    HttpReply r = plainError(status, reason);
    if (status == 400) r.headers.emplace_back("X-Refusal", form ? "form" : "other");
    return r;
  };
  if (!request.error.empty()) return refusal(400, request.error, request.formError);
  if (const Refusal refused = addAddress(st, request); refused.status != 0)
    return refusal(refused.status, refused.reason, false);
  HttpReply r;
  r.status = 202;
  return r;
}

HttpReply apiForget(State& st, const HttpRequest& req) {
  if (auto refused = refusePostOnly(req)) return *refused;
  const std::string_view text = trimAddressText(req.body);
  // "*" is no address: it asks for all of them.
  const Refusal refused = text == "*" ? forgetAllAddresses(st) : forgetAddress(st, text);
  if (refused.status != 0) return plainError(refused.status, refused.reason);
  return noContent();
}

// Where each listed device came from and what its info document said of
// its health: {"details":{"<id>":{"source":...,"signal":...},...}}.
std::string detailsJson(const Record& rec) {
  const DeviceList list = copyList(rec);
  std::string out = "{\"details\":{";
  std::unordered_set<std::string_view> done;
  for (const Device& d : list.devices) {
    if (!done.insert(d.ID).second) continue;
    std::string_view source = "mdns";
    std::string_view via;
    if (rec.devices.count(d.ID) == 0) {
      if (const Remembered* m = findRemembered(rec, d.ID)) {
        source = sourceName(m->source);
        if (m->source == Source::list) via = m->via;
      }
    }
    if (done.size() > 1) out.push_back(',');
    appendJsonString(out, d.ID);
    out += ":{\"source\":";
    appendJsonString(out, source);
    if (!via.empty()) {
      out += ",\"via\":";
      appendJsonString(out, via);
    }
    appendFleetDetails(out, d);
    out.push_back('}');
  }
  out += "}}\n";
  return out;
}

// A read-only JSON route: the document `json` builds from the record, fresh
// for each request. A tagged one answers 304 to the tag of the same bytes,
// which spares the page receiving and comparing them.
HttpReply readOnlyJson(State& st, const HttpRequest& req, std::string (*json)(const Record&),
                       bool tagged = false) {
  if (req.method != "GET" && req.method != "HEAD") return plainError(405, "GET only");
  HttpReply r;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  auto body = std::make_shared<const std::string>(st.read([json](const Record& rec) { return json(rec); }));
  if (tagged) {
    std::string tag = bodyETag(*body);
    const bool hit = req.ifNoneMatch && noneMatchHits(*req.ifNoneMatch, tag);
    r.headers.emplace_back("ETag", std::move(tag));
    if (hit) {
      r.status = 304;
      return r;
    }
  }
  r.body = std::move(body);
  return r;
}

HttpReply serveIndex(std::string_view path) {
  if (path != "/") return plainError(404, "404 page not found");
  HttpReply r;
  // No other site may frame the page and trick the user into pressing it.
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Content-Security-Policy", "frame-ancestors 'none'"},
               {"X-Frame-Options", "DENY"}};
  // Built once: the page is the same for the whole run.
  static const auto page = std::make_shared<const std::string>(indexPage);
  r.body = page;
  return r;
}

bool hasHeader(const HttpReply& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
}

HttpReply routePath(Api& api, const HttpRequest& req, std::string_view path, std::string_view query) {
  if (path.starts_with("/api/")) {
    // A foreign page may not use the API at all, not even to read the list
    // or to keep the program alive by polling it.
    if (crossSite(req)) return plainError(403, "cross-site request refused");
    if (path == "/api/devices") return apiDevices(api, req, query);
    if (path == "/api/scan") return apiScan(api.st, req);
    if (path == "/api/quit") return apiQuit(req);
    if (path == "/api/addresses") return apiAddresses(api.st, req);
    if (path == "/api/forget") return apiForget(api.st, req);
    if (path == "/api/details") return readOnlyJson(api.st, req, detailsJson, true);
    // What the program saw of the network, and why it may find nothing.
    if (path == "/api/network") return readOnlyJson(api.st, req, networkJson);
  }
  return serveIndex(path);
}

}  // namespace

namespace {

// Keeps what changesSince needs of the list just built, tagged `tag`.
void recordList(ListHistory& h, const DeviceList& list, const std::string& tag) {
  const uint64_t gen = ++h.generation;
  const std::vector<size_t> order = listOrder(list);
  std::unordered_map<std::string, ListHistory::Entry> devices;
  devices.reserve(order.size());
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (const size_t i : order) {
    const Device& d = list.devices[i];
    std::string json;
    appendDeviceJson(json, d);
    const auto old = h.devices.find(d.ID);
    const uint64_t changed = old != h.devices.end() && old->second.json == json ? old->second.changed : gen;
    if (!devices.emplace(d.ID, ListHistory::Entry{std::move(json), changed}).second) h.lastUnkeyed = gen;
    ids.push_back(d.ID);
  }
  for (const auto& entry : h.devices)
    if (devices.count(entry.first) == 0) h.gone.emplace_back(entry.first, gen);
  while (h.gone.size() > ListHistory::keptGone) {
    h.goneForgotten = h.gone.front().second;
    h.gone.pop_front();
  }
  if (ids != h.order) h.orderChanged = gen;
  h.devices = std::move(devices);
  h.order = std::move(ids);
  h.tags.emplace_back(tag, gen);
  if (h.tags.size() > ListHistory::keptTags) h.tags.pop_front();
  h.tail.clear();
  appendListTail(h.tail, list);
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // A trailing slash is part of the path ("/a/" and "/a" are different paths).
  if (path.back() == '/') out.push_back('/');
  return out;
}

ListReply devicesList(Api& api) {
  ListReply cached;
  uint64_t cachedAt = 0;
  {
    std::lock_guard lock(api.listGuard);
    cached = {api.listBody, api.listTag};
    cachedAt = api.listBodyVersion;
  }
  std::optional<DeviceList> list;
  uint64_t version = 0;
  api.st.change([&](Record& r) {
    r.lastPoll = Clock::now();
    version = r.listVersion();
    // Nothing changed since the last reply: the page polls far more often
    // than the list changes between scans.
    if (!cached.body || cachedAt != version) list = copyList(r);
    return false;  // the poll time is not shown
  });
  if (!list) return cached;

  auto built = std::make_shared<const std::string>(deviceListJson(*list));
  // A tag of the bytes rather than of the version: a change undone between
  // two polls leaves the page's copy valid.
  ListReply out{built, bodyETag(*built)};
  std::lock_guard lock(api.listGuard);
  // A reply built from a later list may have been kept meanwhile.
  if (!api.listBody || api.listBodyVersion < version) {
    api.listBody = built;
    api.listTag = out.etag;
    api.listBodyVersion = version;
    recordList(api.history, *list, out.etag);
  }
  return out;
}

std::shared_ptr<const std::string> devicesReply(Api& api) { return devicesList(api).body; }

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view etag) {
  const auto weak = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  const std::string_view want = weak(etag);
  std::string_view rest = ifNoneMatch;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    if (rest.front() == '*') return true;
    // A tag is an optional W/ and a quoted string without inner quotes.
    const size_t open = rest.starts_with("W/") ? 2 : 0;
    if (rest.size() <= open || rest[open] != '"') break;  // not a list of tags
    const size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) break;
    if (weak(rest.substr(0, close + 1)) == want) return true;
    rest.remove_prefix(close + 1);
  }
  return false;
}

namespace {

HttpReply routeChecked(Api& api, const HttpRequest& req) {
  if (!trustedHost(req.host)) return plainError(421, "421 misdirected request");

  std::string_view target = req.target;
  // An absolute-form target names this server; only its path matters.
  if (target.starts_with("http://")) {
    const size_t slash = target.find('/', 7);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/')) return plainError(400, "400 bad request");
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  if (const std::string canonical = canonicalPath(path); canonical != path) {
    HttpReply r;
    r.status = 301;
    r.headers = {{"Location", query.empty() ? canonical : canonical + "?" + std::string(query)}};
    return r;
  }
  HttpReply r = routePath(api, req, path, query);
  // Browsers may not read API replies into pages of other origins (as
  // images, scripts and the like), whatever their type says.
  if (path.starts_with("/api/")) r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  return r;
}

}  // namespace

HttpReply route(Api& api, const HttpRequest& req) {
  HttpReply r = routeChecked(api, req);
  // No browser may guess another type than the one given.
  if (!hasHeader(r, "X-Content-Type-Options")) r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace tf
