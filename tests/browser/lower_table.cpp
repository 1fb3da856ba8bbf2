// The program's lower-casing, for the browser test that checks that the
// page's filter lowers text the same way.
//
// With arguments: prints lowerCase of each, one a line.
// Without: describes the lower-casing of every Unicode character, one item a
// line, code points in hexadecimal:
//   "m C L"  character C is assigned and lower-cases to the code points L
//            (comma-separated)
//   "u F L"  the characters F to L are not assigned in the Unicode version
//            of utf8proc (a browser may know a newer one)
// Assigned characters not listed lower-case to themselves.
#include <utf8proc.h>

#include <cstdio>
#include <string>

#include "text/text.h"

namespace {

std::string hexCodePoints(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const tf::Rune r = tf::decodeRune(text);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%X", out.empty() ? "" : ",", static_cast<unsigned>(r.value));
    out += buf;
    text.remove_prefix(r.size);
  }
  return out;
}

void printTable() {
  long unassignedFrom = -1;
  const auto endUnassigned = [&](long last) {
    if (unassignedFrom >= 0) std::printf("u %lX %lX\n", unassignedFrom, last);
    unassignedFrom = -1;
  };
  for (long c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      endUnassigned(c - 1);
      continue;  // surrogates are not characters of UTF-8 text
    }
    if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CN) {
      if (unassignedFrom < 0) unassignedFrom = c;
      continue;
    }
    endUnassigned(c - 1);
    std::string text;
    tf::appendRune(text, static_cast<char32_t>(c));
    const std::string lowered = tf::lowerCase(text);
    if (lowered != text) std::printf("m %lX %s\n", c, hexCodePoints(lowered).c_str());
  }
  endUnassigned(0x10FFFF);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    printTable();
    return 0;
  }
  for (int i = 1; i < argc; ++i) std::printf("%s\n", tf::lowerCase(argv[i]).c_str());
  return 0;
}
