/*
 * Checks the UTF-8 text helpers against tables of input and expected output: lower-casing,
 * decoding and encoding one character, and trimming white space. Each test loops over its rows
 * with EXPECT, so one failing row is reported by name or code point and the later rows still run.
 * The rows share no state. Together the tables fix one rule for bad input: each invalid byte
 * stands alone, turned into U+FFFD by decoding and lower-casing but left as it is by trimming.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/text.h"

namespace tf {
namespace {

// Mapping goes character by character, without regard to neighbours, so a final sigma gets the
// ordinary small form. The byte length may change: U+023A takes two bytes and its lower form
// U+2C65 three.
TEST(LowerCase, SimpleMappingOneForOne) {
  std::string allAscii, allAsciiLowered;
  for (int c = 0; c < 0x80; ++c) {
    allAscii.push_back(static_cast<char>(c));
    allAsciiLowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
  };
  // A literal is split after \xff where B follows, because a hex escape takes in every hex digit
  // after it.
  const Case cases[] = {
      {"empty", "", ""},
      {"short ASCII", "Kitchen", "kitchen"},
      {"every ASCII byte", allAscii, allAsciiLowered},
      {"letters beside @ [ ` {", "@AZ[`az{@AZ[`az{@", "@az[`az{@az[`az{@"},
      {"non-ASCII after eight bytes", "LIVINGROOM-\u00c9T\u00c9", "livingroom-\u00e9t\u00e9"},
      {"accented Latin", "\u00c9T\u00c9 \u00c7A", "\u00e9t\u00e9 \u00e7a"},
      {"lower form longer in UTF-8", "\u023a", "\u2c65"},
      {"no context rule for final sigma", "\u03a3\u0391\u039b\u039f\u039d\u0399\u03a3",
       "\u03c3\u03b1\u03bb\u03bf\u03bd\u03b9\u03c3"},
      {"dotted capital I maps to i alone", "\u0130", "i"},
      {"beyond the two-byte range", "\u0410\u2c00\U00010400", "\u0430\u2c30\U00010428"},
      {"lower-case text unchanged", "caf\u00e9 \u00fcber", "caf\u00e9 \u00fcber"},
      {"invalid byte amid ASCII",
       "A\xff"
       "B",
       "a\ufffd"
       "b"},
      {"invalid byte after eight bytes", "ABCDEFGH\x80", "abcdefgh\ufffd"},
      {"truncated sequence", "X\xc3", "x\ufffd"},
      {"each byte of an encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerCase(c.in), c.expected) << c.name;
}

// The size tells a caller how far to move on: 0 at the end of the text, 1 for an invalid byte
// whatever follows it. The value alone does not show an error, as U+FFFD is also a real character;
// `valid` does.
TEST(DecodeRune, OneCharacterOrOneInvalidByte) {
  struct Case {
    const char* name;
    std::string in;
    char32_t value;
    size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"end of text", "", 0, 0, false},
      {"NUL", std::string(1, '\0'), 0, 1, true},
      {"ASCII", "Az", 'A', 1, true},
      {"two bytes", "\u00e9x", 0xE9, 2, true},
      {"three bytes", "\u20ac", 0x20AC, 3, true},
      {"four bytes", "\U0001F4A1", 0x1F4A1, 4, true},
      {"highest character", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"lone continuation byte", "\x80", 0xFFFD, 1, false},
      {"lead byte not used by UTF-8", "\xff", 0xFFFD, 1, false},
      {"overlong two bytes", "\xc0\xaf", 0xFFFD, 1, false},
      {"overlong three bytes", "\xe0\x80\xaf", 0xFFFD, 1, false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
      {"encoded surrogate", "\xed\xa0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"truncated at the end", "\xe2\x82", 0xFFFD, 1, false},
      {"continuation replaced by ASCII",
       "\xe2\x82"
       "A",
       0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
  }
}

// The rows sit on both sides of each length limit: 0x7F takes one byte and 0x80 two, 0x7FF two and
// 0x800 three, 0x10000 four.
TEST(AppendRune, ShortestForm) {
  struct Case {
    char32_t in;
    std::string expected;
  };
  const Case cases[] = {
      {'a', "a"},        {0x7F, "\x7f"},     {0x80, "\u0080"},        {0x7FF, "\u07ff"},
      {0x800, "\u0800"}, {0xFFFD, "\ufffd"}, {0x10000, "\U00010000"}, {0x10FFFF, "\U0010ffff"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the rune is added and the text before it kept.
    std::string out = "x";
    appendRune(out, c.in);
    EXPECT_EQ(out, "x" + c.expected) << static_cast<unsigned>(c.in);
  }
}

// White space is judged by whole characters: E3 80 begins U+3000 but lacks its last byte, so it
// stays.
TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\n\u00a0\u3000", ""},
      {"ASCII space", " \tB P\r\n", "B P"},
      {"inner space kept", "B  \u00a0 P", "B  \u00a0 P"},
      {"next line and separators", "\u0085\u2028P\u2029", "P"},
      {"no-break and ideographic space", "\u00a0P\u3000", "P"},
      {"zero-width space is not white space", "\u200bP\u200b", "\u200bP\u200b"},
      {"invalid byte ends the trim", " \xff P \x80 ", "\xff P \x80"},
      {"truncated sequence at the end kept", "P \xe3\x80", "P \xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.expected) << c.name;
}

}  // namespace
}  // namespace tf
