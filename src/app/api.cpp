// The route table and the device-list reply. No I/O here: the server in
// server.cpp turns sockets into HttpRequest values and writes HttpReply ones.
#include <algorithm>
#include <numeric>

#include "app/app.h"
#include "discovery/discovery.h"
#include "web/web.h"

namespace tf {

HttpReply plainError(unsigned status, std::string_view message) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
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
  static constexpr std::string_view allowed[] = {"127.0.0.1:47521", "localhost:47521", "127.0.0.1",
                                                 "localhost"};
  return host && std::find(std::begin(allowed), std::end(allowed), *host) != std::end(allowed);
}

// Browsers mark requests from other sites; plain clients send neither header.
bool crossSite(const HttpRequest& req) {
  if (req.secFetchSite) return *req.secFetchSite != "same-origin" && *req.secFetchSite != "none";
  return req.origin && *req.origin != "http://127.0.0.1:47521" && *req.origin != "http://localhost:47521";
}

std::optional<HttpReply> refusePostOnly(const HttpRequest& req) {
  if (req.method != "POST") return plainError(405, "POST only");
  return std::nullopt;
}

HttpReply apiDevices(State& st) {
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = devicesReply(st);
  return r;
}

HttpReply apiScan(State& st, const HttpRequest& req) {
  if (auto refused = refusePostOnly(req)) return *refused;
  startScan(st);
  return noContent();
}

HttpReply apiQuit(const HttpRequest& req) {
  if (auto refused = refusePostOnly(req)) return *refused;
  HttpReply r = noContent();
  r.after = AfterReply::exitSoon;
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
  r.body = std::string(indexPage);
  return r;
}

bool hasHeader(const HttpReply& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
}

HttpReply routePath(State& st, const HttpRequest& req, std::string_view path) {
  if (path.starts_with("/api/")) {
    // A foreign page may not use the API at all, not even to read the list
    // or to keep the program alive by polling it.
    if (crossSite(req)) return plainError(403, "cross-site request refused");
    if (path == "/api/devices") return apiDevices(st);
    if (path == "/api/scan") return apiScan(st, req);
    if (path == "/api/quit") return apiQuit(req);
  }
  return serveIndex(path);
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

bool deviceLess(const Device& a, const Device& b) {
  if (a.Online != b.Online) return a.Online;
  if (a.Service == b.Service) return lowerCase(a.Name) < lowerCase(b.Name);
  return a.Service == "tavorinex";
}

std::string devicesReply(State& st) {
  std::vector<Device> list;
  bool scanning = false;
  int64_t lastScan = 0;
  std::optional<std::vector<std::string>> ifaces;
  uint64_t builtAt = 0;
  std::shared_ptr<const std::string> cached;
  {
    std::lock_guard lock(st.mu);
    st.lastPoll = Clock::now();
    if (st.listReply && st.listReplyAt == st.changes) {
      cached = st.listReply;
    } else {
      builtAt = st.changes;
      list.reserve(st.devices.size());
      for (const auto& entry : st.devices) list.push_back(*entry.second);
      scanning = st.scanning;
      lastScan = st.lastScan;
      ifaces = st.ifaces;
    }
  }
  // Nothing changed since the last reply: the page polls far more often than
  // the table changes between scans.
  if (cached) return *cached;

  // Lower-case each name once rather than once per comparison.
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& d : list) keys.push_back(lowerCase(d.Name));
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    const Device& a = list[i];
    const Device& b = list[j];
    if (a.Online != b.Online) return a.Online;
    if (a.Service == b.Service) return keys[i] < keys[j];
    return a.Service == "tavorinex";
  });

  std::string out;
  out.reserve(64 + list.size() * 400);
  out += "{\"devices\":[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendDeviceJson(out, list[order[i]]);
  }
  out += "],\"interfaces\":";
  if (ifaces) {
    out.push_back('[');
    for (size_t i = 0; i < ifaces->size(); ++i) {
      if (i > 0) out.push_back(',');
      appendJsonString(out, (*ifaces)[i]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += ",\"lastScan\":";
  out += std::to_string(lastScan);
  out += ",\"scanning\":";
  out += scanning ? "true" : "false";
  out += "}\n";

  auto shared = std::make_shared<const std::string>(out);
  std::lock_guard lock(st.mu);
  if (st.changes == builtAt) {
    st.listReply = std::move(shared);
    st.listReplyAt = builtAt;
  }
  return out;
}

namespace {

HttpReply routeChecked(State& st, const HttpRequest& req) {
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
  HttpReply r = routePath(st, req, path);
  // Browsers may not read API replies into pages of other origins (as
  // images, scripts and the like), whatever their type says.
  if (path.starts_with("/api/")) r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  return r;
}

}  // namespace

HttpReply route(State& st, const HttpRequest& req) {
  HttpReply r = routeChecked(st, req);
  // No browser may guess another type than the one given.
  if (!hasHeader(r, "X-Content-Type-Options")) r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace tf
