// Text helpers used wherever names are compared or shown: UTF-8 decoding and
// encoding, Unicode simple lower-casing, white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tf {

struct Rune {
  char32_t value = 0;  // U+FFFD when the bytes are not valid UTF-8
  size_t size = 0;     // bytes consumed; 1 for an invalid byte, 0 at the end
  bool valid = false;
};
// Decodes the first character of `text` (no surrogates, no overlong forms).
Rune decodeRune(std::string_view text);
// Appends the UTF-8 form of a character.
void appendRune(std::string& out, char32_t c);

// Unicode simple lower-casing, one character for one. All-ASCII text only has
// A-Z lowered; in other text each byte that is not valid UTF-8 becomes U+FFFD.
std::string lowerCase(std::string_view text);

// Unicode simple case folding of one character (U+0130 unchanged), as
// names are matched without regard to case.
char32_t foldRune(char32_t c);

// `text` without Unicode White_Space at either end; inner space and invalid
// UTF-8 are kept as they are.
std::string trimSpace(std::string_view text);

}  // namespace tf
