// Reading the route table's replies in the unit tests.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"

namespace tf::test {

inline std::string bodyOf(const HttpReply& r) { return r.body ? *r.body : std::string(); }

// The value of the reply's header `name`, or "<absent>".
inline std::string headerOf(const HttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

}  // namespace tf::test
