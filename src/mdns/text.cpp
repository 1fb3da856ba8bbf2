#include <utf8proc.h>

#include <array>
#include <cstring>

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
  // Encoded locally and appended once: push_back is not inlined.
  char buf[4];
  size_t n = 0;
  if (c < 0x80) {
    buf[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (c >> 6));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (c >> 12));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (c >> 18));
    buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.append(buf, n);
}

namespace {

// Simple lower-case forms of U+0000 to U+07FF (one- and two-byte UTF-8),
// read once from utf8proc: accented Latin letters are common in names. All
// of them lie in the Basic Multilingual Plane.
const std::array<char16_t, 0x800>& lowerTable() {
  static const std::array<char16_t, 0x800> table = [] {
    std::array<char16_t, 0x800> t{};
    for (utf8proc_int32_t c = 0; c < 0x800; ++c)
      t[static_cast<size_t>(c)] = static_cast<char16_t>(utf8proc_tolower(c));
    return t;
  }();
  return table;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x800) return lowerTable()[c];
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // Eight bytes at a time (names are lowered for every received record); the
  // lowered copy is kept only if every byte was ASCII.
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t highs = 0x8080808080808080u;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t x = 0;
    std::memcpy(&x, text.data() + i, 8);  // the source: loads from the fresh copy would stall
    seen |= x;
    const uint64_t low7 = x & ~highs;
    const uint64_t aboveZ = low7 + (0x7F - 'Z') * ones;  // high bit set where the byte > 'Z'
    const uint64_t fromA = low7 + (0x80 - 'A') * ones;   // high bit set where the byte >= 'A'
    const uint64_t upper = fromA & ~aboveZ & ~x & highs;
    x |= upper >> 2;  // 0x80 >> 2 is the 0x20 case bit
    std::memcpy(out.data() + i, &x, 8);
  }
  for (; i < out.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    seen |= c;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  if (!(seen & highs)) return out;
  out.clear();  // keeps the buffer: text seldom grows when lowered
  while (!text.empty()) {
    // ASCII runs need no table look-up, also amid other characters.
    size_t run = 0;
    while (run < text.size() && static_cast<uint8_t>(text[run]) < 0x80) ++run;
    const size_t at = out.size();
    out.append(text.substr(0, run));  // one call: push_back is not inlined
    for (size_t k = at; k < out.size(); ++k) {
      if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
    }
    text.remove_prefix(run);
    if (text.empty()) break;
    const Rune r = decodeRune(text);
    appendRune(out, lowerRune(r.value));
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace tf
