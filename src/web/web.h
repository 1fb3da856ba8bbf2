// The browser page, compiled into the program from index.html.
#pragma once

#include <string_view>

namespace tf {

extern const std::string_view indexPage;

}  // namespace tf
