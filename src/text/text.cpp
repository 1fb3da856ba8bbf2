#include "text/text.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tf {

Rune decodeRune(std::string_view text) {
  if (text.empty()) return {};
  const auto c0 = static_cast<uint8_t>(text[0]);
  if (c0 < 0x80) return {c0, 1, true};
  utf8proc_int32_t value = 0;
  // Rejects truncated sequences, overlong forms, surrogates and values above U+10FFFF.
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                              static_cast<utf8proc_ssize_t>(text.size()), &value);
  if (n <= 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(value), static_cast<size_t>(n), true};
}

void appendRune(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Unicode simple case folding of one character: utf8proc's folding where it
// gives one character, else its lower case (the entries that fold to several
// characters), except U+0130 which has no simple folding.
char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c == 0x130) return c;
  std::array<utf8proc_int32_t, 4> out{};
  utf8proc_int32_t boundary = 0;
  const auto n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), out.data(),
                              static_cast<utf8proc_ssize_t>(out.size()), UTF8PROC_CASEFOLD, &boundary);
  if (n == 1) return static_cast<char32_t>(out[0]);
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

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
    std::memcpy(&x, text.data() + i, 8);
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
    // ASCII runs are copied and lowered in place, also amid other characters.
    size_t run = 0;
    while (run < text.size() && static_cast<uint8_t>(text[run]) < 0x80) ++run;
    const size_t at = out.size();
    out.append(text.substr(0, run));
    for (size_t k = at; k < out.size(); ++k) {
      if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
    }
    text.remove_prefix(run);
    if (text.empty()) break;
    const Rune r = decodeRune(text);
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value))));
    text.remove_prefix(r.size);
  }
  return out;
}

namespace {

// Unicode White_Space.
bool isSpace(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (c < 0xA0) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    if (!r.valid || !isSpace(r.value)) break;
    text.remove_prefix(r.size);
  }
  // Back to the start of the last character, which is valid UTF-8 when it is space.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    const Rune r = decodeRune(text.substr(start));
    if (!r.valid || r.size != text.size() - start || !isSpace(r.value)) break;
    text.remove_suffix(r.size);
  }
  return std::string(text);
}

}  // namespace tf
