// Reading the route table's replies in the unit tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"

namespace tf::test {

inline std::string bodyOf(const HttpReply& r) { return r.body ? *r.body : std::string(); }

// The value of the reply's header `name`, or "<absent>".
inline std::string headerOf(const HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

// A request as the page sends it to the program's own address.
inline HttpRequest request(std::string method, std::string target, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.host = "127.0.0.1:47521";
  r.body = std::move(body);
  return r;
}

inline HttpRequest get(std::string target) { return request("GET", std::move(target)); }

}  // namespace tf::test
