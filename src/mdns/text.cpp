#include <utf8proc.h>

#include "mdns/mdns.h"

namespace tf {

Rune decodeRune(std::string_view text) {
  if (text.empty()) return {};
  const auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  size_t need = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, value = c0 & 0x1Fu, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, value = c0 & 0x0Fu, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, value = c0 & 0x07u, min = 0x10000;
  } else {
    return bad;
  }
  if (text.size() <= need) return bad;
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    value = (value << 6) | (b(i) & 0x3Fu);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return bad;
  return {value, need + 1, true};
}

void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  bool ascii = true;
  for (char& ch : out) {
    if (static_cast<uint8_t>(ch) >= 0x80) {
      ascii = false;
      break;
    }
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
  }
  if (ascii) return out;
  out.clear();
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value)));
    appendRune(out, lower);
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace tf
