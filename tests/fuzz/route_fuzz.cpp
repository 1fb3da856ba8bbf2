// libFuzzer target: the local server's route table and path canonicalisation.
// The input's lines are the method, the target, Host, Sec-Fetch-Site, Origin
// and the body (the rest); a missing header line is no header. Aborts when a
// reply has a status the server never gives, lacks "nosniff", or redirects to
// a path that is not canonical or to the path asked; or when canonicalPath
// gives a path that is not canonical.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "own_network.h"

namespace {

// Scans and addresses asked by the inputs run on their own tasks with this
// state after the input is done.
tf::State* state = nullptr;
tf::Api* api = nullptr;

std::optional<std::string> header(const tf::HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

bool canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "." || seg == "..") return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // POSTs to "/api/scan" and "/api/addresses" start real network work.
  fuzz::enterOwnNetwork("route_fuzz");
  state = new tf::State();
  api = new tf::Api(*state);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto line = [&]() -> std::optional<std::string> {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string out(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    return out;
  };
  tf::HttpRequest req;
  req.method = line().value_or("GET");
  req.target = line().value_or("/");
  req.host = line();
  req.secFetchSite = line();
  req.origin = line();
  if (req.secFetchSite && req.secFetchSite->empty()) req.secFetchSite.reset();
  if (req.origin && req.origin->empty()) req.origin.reset();
  req.body = std::string(rest.substr(0, 4096));

  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  const std::string once = tf::canonicalPath(path);
  if (!canonical(once) || tf::canonicalPath(once) != once) std::abort();
  if (canonical(path) && once != path) std::abort();

  const tf::HttpReply r = tf::route(*api, req);
  static constexpr unsigned statuses[] = {200, 202, 204, 301, 400, 403, 404, 405, 421, 500};
  if (std::find(std::begin(statuses), std::end(statuses), r.status) == std::end(statuses)) std::abort();
  if (header(r, "X-Content-Type-Options") != "nosniff") std::abort();
  if (r.status == 301) {
    const auto location = header(r, "Location");
    if (!location) std::abort();
    const std::string_view to = std::string_view(*location).substr(0, location->find('?'));
    if (!canonical(to) || to == path) std::abort();
  } else if (r.status >= 400 && (!r.body || r.body->empty() || r.body->back() != '\n')) {
    std::abort();
  }
  return 0;
}
