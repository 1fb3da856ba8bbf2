/*
 * Checks how a JSON info body becomes an infoReply and what is then done with one. The decode
 * tests feed decodeInfo, or an InfoDecoder through feedInfo and infoResult, and the table rows are
 * compared as text through show. That table runs both whole and cut into pieces, so the decoder's
 * state has to survive a cut at any byte. Further tests bound the kept text and the heap, and the
 * last ones cover MAC formatting, the URL, storing a reply in a Device and choosing which devices
 * to ask.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <string>

#include "info/info.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, Clang through __has_feature. The second
// check is nested because a compiler without __has_feature could not parse the call within one
// combined condition.
#define TF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TF_ASAN 1
#endif
#endif
#ifdef TF_ASAN
// From the sanitizer runtime (its header is not shipped with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tf {
namespace {

// Product comes before brand here, while many JSON rows give brand first, so mind the order when
// adding a row. A count of 0 is marked as not counted; leds() is for a reply that did carry a 0.
infoReply reply(std::string name, std::string ver, std::string mac, std::string product, std::string brand,
                int64_t count) {
  return infoReply{std::move(name),
                   std::move(ver),
                   std::move(mac),
                   std::move(product),
                   std::move(brand),
                   {count, count != 0},
                   0,
                   {}};
}
infoReply named(std::string name) { return reply(std::move(name), "", "", "", "", 0); }
// Sets Counted even for 0, which reply() leaves false: a body with "count":-0 must show count=0
// without the "(none)" that a missing count gets.
infoReply leds(int64_t count) {
  infoReply r = reply("", "", "", "", "", count);
  r.LEDs.Counted = true;
  return r;
}

// Turns a result into one string, so a single comparison covers these fields and a failure prints
// readable text. The Fleet values are left out, so rows may hold members such as arch or fs
// without expecting them. "unusable" cannot be mistaken for a reply, whose text starts with
// "name=".
std::string show(const std::optional<infoReply>& r) {
  if (!r) return "unusable";
  return "name=" + r->Name + " ver=" + r->Ver + " mac=" + r->MAC + " product=" + r->Product +
         " brand=" + r->Brand + " count=" + std::to_string(r->LEDs.Count) +
         (r->LEDs.Counted ? "" : " (none)");
}

// An expected nullopt means the body must be refused. An expected infoReply{} means the body is
// usable but gave none of the shown values, as for {} or null.
struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<infoReply> expected;
};

// In the nesting rows the outer object is a level too: 998 arrays make 999 levels and must pass,
// 1000 arrays make 1001 and must fail. Invalid UTF-8 gives one U+FFFD for each bad byte, so the
// cut sequence e2 82 becomes two and the encoded surrogate ed a0 80 three. The literal after \xff
// is split because a C++ hex escape takes in the hex digits that follow it, and the b would become
// part of it.
const DecodeCase decodeCases[] = {
    {"example document",
     R"({"name":"","ver":"0.15.0","mac":"a0b1c2d3e4f5","brand":"B","product":"P","leds":{"count":30}})",
     reply("", "0.15.0", "a0b1c2d3e4f5", "P", "B", 30)},
    {"members among others, white space everywhere",
     " \r\n\t{ \"vid\" : 2405 , \"leds\" : { \"pwr\" : 0 , \"count\" : 7 , \"seglc\" : [ 1 ] } ,\n"
     " \"name\" : \"Desk\" , \"fs\" : { \"t\" : 1 , \"u\" : true } , \"arch\" : null }",
     reply("Desk", "", "", "", "", 7)},
    {"empty object", "{}", infoReply{}},
    {"literal null", "null", infoReply{}},
    {"literal null after white space", "  \n null", infoReply{}},
    {"empty body", "", std::nullopt},
    {"white space only", "  \n", std::nullopt},
    {"cut short", R"({"name":"Desk")", std::nullopt},
    {"cut short in literal", "nul", std::nullopt},
    {"html", "<!DOCTYPE html><html></html>", std::nullopt},
    {"top-level array", R"([{"name":"Desk"}])", std::nullopt},
    {"top-level string", R"("name")", std::nullopt},
    {"top-level number", "30 ", std::nullopt},
    {"top-level true", "true", std::nullopt},
    {"byte order mark", "\xef\xbb\xbf{}", std::nullopt},
    {"comment", R"({/*c*/"name":"Desk"})", std::nullopt},
    {"trailing comma", R"({"name":"Desk",})", std::nullopt},
    {"single quotes", R"({'name':'Desk'})", std::nullopt},
    {"garbage after the object", R"({"name":"Desk"}<html>garbage)", named("Desk")},
    {"second value after the object", R"({"name":"A"} {"name":"B"})", named("A")},
    {"garbage after null", "null}}}", infoReply{}},
    // Types of the six members.
    {"name as number", R"({"name":5})", std::nullopt},
    {"name as bool", R"({"name":true})", std::nullopt},
    {"name as object", R"({"name":{}})", std::nullopt},
    {"name as array", R"({"name":["Desk"]})", std::nullopt},
    {"ver as number", R"({"ver":0.15})", std::nullopt},
    {"mac as number", R"({"mac":1})", std::nullopt},
    {"brand as array", R"({"brand":[]})", std::nullopt},
    {"product as bool", R"({"product":false})", std::nullopt},
    {"wrong type after good members", R"({"name":"Desk","ver":"1","leds":{"count":3},"mac":7})",
     std::nullopt},
    {"leds as bare number", R"({"leds":30})", std::nullopt},
    {"leds as array", R"({"leds":[{"count":30}]})", std::nullopt},
    {"leds as string", R"({"leds":"30"})", std::nullopt},
    {"count as string", R"({"leds":{"count":"30"}})", std::nullopt},
    {"count with fraction", R"({"leds":{"count":30.0}})", std::nullopt},
    {"count with exponent", R"({"leds":{"count":3e1}})", std::nullopt},
    {"count with exponent 0", R"({"leds":{"count":30E0}})", std::nullopt},
    {"count as object", R"({"leds":{"count":{}}})", std::nullopt},
    {"count as bool", R"({"leds":{"count":true}})", std::nullopt},
    {"count negative", R"({"leds":{"count":-5}})", leds(-5)},
    {"count minus zero", R"({"leds":{"count":-0}})", leds(0)},
    {"count largest", R"({"leds":{"count":9223372036854775807}})", leds(INT64_MAX)},
    {"count smallest", R"({"leds":{"count":-9223372036854775808}})", leds(INT64_MIN)},
    {"count above signed 64 bits", R"({"leds":{"count":9223372036854775808}})", std::nullopt},
    {"count above 64 bits", R"({"leds":{"count":18446744073709551616}})", std::nullopt},
    {"count below signed 64 bits", R"({"leds":{"count":-9223372036854775809}})", std::nullopt},
    // Null counts as missing.
    {"null members", R"({"name":null,"ver":null,"mac":null,"brand":null,"product":null,"leds":null})",
     infoReply{}},
    {"null count", R"({"leds":{"count":null}})", infoReply{}},
    {"null after a value keeps it", R"({"name":"Desk","name":null})", named("Desk")},
    // Unknown members of any type and depth are skipped.
    {"same names nested in unknown members",
     R"({"info":{"name":5,"leds":"x"},"arr":[{"ver":1},"name"],"name":"Desk"})", named("Desk")},
    {"unknown members beside count", R"({"leds":{"seg":[{"count":"x"}],"rgbw":true,"count":4,"fps":1.5}})",
     leds(4)},
    {"count outside leds is unknown", R"({"count":"x","leds":{"name":3}})", infoReply{}},
    {"deep unknown nesting", "{\"x\":" + std::string(60, '[') + std::string(60, ']') + ",\"name\":\"Desk\"}",
     named("Desk")},
    {"nesting at the limit",
     "{\"x\":" + std::string(998, '[') + std::string(998, ']') + ",\"name\":\"Desk\"}", named("Desk")},
    {"nesting past the limit", "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
     std::nullopt},
    // Member names: exact first, else ignoring letter case after unescaping.
    {"upper-case names",
     R"({"NAME":"Desk","VER":"1","Mac":"m","PRODUCT":"P","Brand":"B","LEDS":{"COUNT":2}})",
     reply("Desk", "1", "m", "P", "B", 2)},
    {"escaped name", R"({"n\u0061me":"Desk","\u004c\u0045DS":{"c\u006Funt":3}})",
     reply("Desk", "", "", "", "", 3)},
    {"long s folds to s", "{\"led\xc5\xbf\":{\"count\":9}}", leds(9)},
    {"kelvin sign is not ascii k", "{\"\xe2\x84\xaa\":\"x\",\"name\":\"k\"}", named("k")},
    {"dotted capital I does not fold to i", "{\"n\xc4\xb0me\":\"x\"}", infoReply{}},
    {"similar names do not match", R"({"names":"x","nam":"y","ver ":"z","led":{"count":1}})", infoReply{}},
    {"invalid byte in a name", "{\"nam\xff\":\"x\"}", infoReply{}},
    {"later value wins", R"({"name":"A","ver":"1","NAME":"B","ver":"2"})", reply("B", "2", "", "", "", 0)},
    {"second leds updates the first", R"({"leds":{"count":5},"leds":{"other":1},"LEDS":{}})", leds(5)},
    {"second count wins", R"({"leds":{"count":5,"Count":6},"leds":{"count":7}})", leds(7)},
    {"later wrong type fails", R"({"name":"A","name":1})", std::nullopt},
    // Text values.
    {"escapes in values", R"({"name":"a\"b\\c\/d\n\u00e9\u20ac"})", named("a\"b\\c/d\n\u00e9\u20ac")},
    {"nul character", R"({"name":"a\u0000b"})", named(std::string("a\0b", 3))},
    {"surrogate pair", R"({"name":"\ud83d\udca1"})", named("\U0001F4A1")},
    {"lone high surrogate", R"({"name":"a\ud800b"})", named("a\uFFFDb")},
    {"lone high surrogate at the end", R"({"name":"\ud800"})", named("\uFFFD")},
    {"lone low surrogate", R"({"name":"\uDC00x"})", named("\uFFFDx")},
    {"high surrogate then a plain escape", R"({"name":"\ud800\u0041"})", named("\uFFFDA")},
    {"high surrogate then a short escape", R"({"name":"\ud800\n"})", named("\uFFFD\n")},
    {"two high surrogates then a low", R"({"name":"\ud800\ud800\udc00"})", named("\uFFFD\U00010000")},
    {"reversed pair", R"({"name":"\udc00\ud800"})", named("\uFFFD\uFFFD")},
    {"lone surrogate in an unknown member", R"({"x":"\udfff","y":{"\ud800":1},"name":"A"})", named("A")},
    {"escaped backslash before u is no escape", R"({"name":"\\ud800"})", named("\\ud800")},
    {"bad escape", R"({"name":"\x41"})", std::nullopt},
    {"short unicode escape", R"({"name":"\u12"})", std::nullopt},
    {"invalid byte",
     "{\"name\":\"a\xff"
     "b\"}",
     named("a\uFFFDb")},
    {"cut multi-byte sequence", "{\"name\":\"\xe2\x82\"}", named("\uFFFD\uFFFD")},
    {"encoded surrogate", "{\"name\":\"\xed\xa0\x80\"}", named("\uFFFD\uFFFD\uFFFD")},
    {"overlong form", "{\"name\":\"\xc0\xaf\"}", named("\uFFFD\uFFFD")},
    {"valid multi-byte text", "{\"name\":\"Caf\xc3\xa9 \xf0\x9f\x92\xa1\"}", named("Caf\u00e9 \U0001F4A1")},
    {"control character raw", "{\"name\":\"a\x01\"}", std::nullopt},
};

TEST(InfoDecode, Table) {
  for (const auto& c : decodeCases) EXPECT_EQ(show(decodeInfo(c.body)), show(c.expected)) << c.name;
}

// The same result however the body is cut into pieces.
TEST(InfoDecode, PieceBoundaries) {
  for (const auto& c : decodeCases) {
    // Trying every cut feeds a body of n bytes about n times, so the cost grows as n * n. At 200
    // bytes that is 40,000 bytes of decoding; the 2016-byte row at the nesting limit would take
    // about 4 million. The row with 60 nested arrays is 140 bytes long and still takes part.
    if (c.body.size() > 200) continue;
    const std::string expected = show(c.expected);
    {
      InfoDecoder d;
      // The view points at ch, which ends with each turn of the loop, so the decoder has to copy
      // whatever it needs later. An empty body never enters the loop and checks a decoder that was
      // not fed.
      for (char ch : c.body) feedInfo(d, std::string_view(&ch, 1));
      EXPECT_EQ(show(infoResult(d)), expected) << c.name << ", one byte at a time";
    }
    // Cuts run from 1 to size - 1, so both pieces hold at least one byte. Bodies of 0 or 1 byte
    // get no turn here and are covered by the byte loop above.
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      InfoDecoder d;
      feedInfo(d, std::string_view(c.body).substr(0, cut));
      // The first piece may already have settled the outcome, as when the cut falls after the
      // closing brace in {"name":"Desk"}<html>garbage. The rest must then change nothing.
      feedInfo(d, std::string_view(c.body).substr(cut));
      EXPECT_EQ(show(infoResult(d)), expected) << c.name << ", cut at " << cut;
    }
  }
}

// Both done and failed are final: whatever is fed afterwards leaves the status and the result as
// they were. A caller that reads from a connection can therefore stop at the first answer other
// than more.
TEST(InfoDecode, StatusTellsWhenToStop) {
  InfoDecoder d;
  EXPECT_EQ(feedInfo(d, R"({"name":"Desk")"), DecodeStatus::more);
  // The name has been read in full, but the object is still open, so there is no result yet. A
  // body that ends here counts as cut short.
  EXPECT_FALSE(infoResult(d));
  EXPECT_EQ(feedInfo(d, "}"), DecodeStatus::done);
  EXPECT_EQ(feedInfo(d, "{{{ not read"), DecodeStatus::done);
  EXPECT_EQ(show(infoResult(d)), show(named("Desk")));

  InfoDecoder bad;
  // The object is still open, so failed comes from the type of leds alone and is known before the
  // body ends.
  EXPECT_EQ(feedInfo(bad, R"({"leds":3,)"), DecodeStatus::failed);
  EXPECT_EQ(feedInfo(bad, "}"), DecodeStatus::failed);
  EXPECT_FALSE(infoResult(bad));

  InfoDecoder empty;
  EXPECT_FALSE(infoResult(empty));
}

// Large documents decode exactly as long as the kept texts stay within 4 KiB,
// however much else they hold; the limit counts the texts as stored.
TEST(InfoDecode, LargeDocumentExact) {
  const std::string longName(2000, 'n');
  // 2000 + 2096 is 4096, so after the product the kept text sits exactly at 4 KiB. The second name
  // has to take the place of the first: counted on top it would make 6095 bytes and fail, in its
  // place it makes 1999 + 2096 = 4095.
  const std::string longProduct(2096, 'p');
  // This is 225 times the 4 KiB limit, so the body decodes only if the text of unknown members is
  // not counted.
  const std::string longUnknown(900 * 1024, 'u');
  // A repeated member replaces the earlier value, which stops counting.
  const std::string body = R"({"name":")" + longName + R"(","x":")" + longUnknown + R"(","product":")" +
                           longProduct + R"(","name":")" + longName.substr(1) + R"("})";
  InfoDecoder d;
  // Pieces of 1000 bytes put cuts inside the long texts, and substr shortens the last piece to
  // what is left.
  for (size_t i = 0; i < body.size(); i += 1000) feedInfo(d, std::string_view(body).substr(i, 1000));
  const auto r = infoResult(d);
  ASSERT_TRUE(r);
  // The second name is one byte shorter than the first, so the length alone tells which of them
  // was kept.
  EXPECT_EQ(r->Name, longName.substr(1));
  EXPECT_EQ(r->Product, longProduct);
}

TEST(InfoDecode, KeptTextLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool usable;
  };
  // Two of these make exactly 4096 bytes, and the one-byte mac of a later row tips the sum over.
  // The limit is thus on the members together, not on each alone.
  const std::string half(2048, 'x');
  // Each invalid byte is stored as U+FFFD, three bytes.
  const std::string invalid(1366, '\xff');
  // The 1366 invalid bytes are stored as 1366 * 3 = 4098 bytes, 2 over the limit, though the body
  // itself is far shorter. The row with 1366 valid bytes shows that the length alone is not the
  // cause.
  const Case cases[] = {
      {"one member of exactly 4 KiB", R"({"name":")" + std::string(4096, 'n') + R"("})", true},
      {"one member one byte over", R"({"name":")" + std::string(4097, 'n') + R"("})", false},
      {"spread over members, exactly 4 KiB", R"({"name":")" + half + R"(","ver":")" + half + R"("})", true},
      {"spread over members, one byte over",
       R"({"name":")" + half + R"(","ver":")" + half + R"(","mac":"m"})", false},
      {"escapes count as the characters they stand for",
       R"({"product":")" +
           [] {
             std::string s;
             // Each escape takes six bytes in the body and one, the letter A, once stored: 24,576
             // bytes of body become exactly 4096.
             for (int i = 0; i < 4096; ++i) s += "\\u0041";
             return s;
           }() +
           R"("})",
       true},
      {"invalid bytes grow past the limit when stored", R"({"brand":")" + invalid + R"("})", false},
      {"the same count of valid bytes fits", R"({"brand":")" + std::string(1366, 'b') + R"("})", true},
      {"unused members do not count", R"({"x":")" + std::string(size_t{1} << 20, 'x') + R"(","name":"n"})",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeInfo(c.body).has_value(), c.usable) << c.name;
}

#if defined(TF_ASAN) || defined(__GLIBC__)
// Set when heapInUse can give a real figure. Without it the memory test skips itself, as readings
// of 0 would pass whatever the decoder holds.
#define TF_HEAP_MEASURED 1
#endif

// The bytes the process's heap holds; 0 where this C library cannot say.
size_t heapInUse() {
#if defined(TF_ASAN)
  // This branch has to come before the glibc one: the sanitizer replaces malloc, so glibc's own
  // counters would not see the program's allocations.
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  // uordblks counts the bytes in use within malloc's arenas, hblkhd those in blocks mapped on
  // their own. Large buffers usually go the second way, so without hblkhd a growing one could be
  // missed.
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

// Hostile bodies fed for 4 MiB never hold more than a little memory.
TEST(InfoDecode, MemoryStaysBounded) {
#if !defined(TF_HEAP_MEASURED)
  GTEST_SKIP() << "the heap in use is measured through glibc's mallinfo2 or the ASan runtime";
#endif
  // The body is head followed by repeat over and over. No row ever completes its top-level value,
  // so a row ends by reaching the total or by failing, never by done.
  struct Hostile {
    const char* name;
    std::string head;
    std::string repeat;
  };
  // In the endless members row each name replaces the one before, so the kept text stays at 10
  // bytes. Were repeats added up, the row would soon fail at the 4 KiB limit.
  const Hostile hostile[] = {
      {"endless string in an unknown member", R"({"x":")", std::string(4096, 'a')},
      {"endless key", R"({")", std::string(4096, 'k')},
      {"endless key inside leds", R"({"leds":{")", std::string(4096, 'k')},
      {"endless array", R"({"x":[)", "1,\"ab\",{\"k\":[true]},"},
      {"endless members", "{", R"("name":"0123456789","leds":{"count":1},"x":[1,2],)"},
      {"endless white space", "", std::string(4096, ' ')},
      {"endless nesting", R"({"x":)", std::string(4096, '[')},
      {"endless number", R"({"x":1)", std::string(4096, '7')},
      {"endless escapes", R"({"x":")", "\\ud800\\u0041"},
  };
  // Twice the 2 MiB allowed below, so a decoder that stored everything it was fed would go over
  // the mark.
  constexpr size_t total = size_t{4} << 20;
  for (const auto& h : hostile) {
    // Read before the decoder and the block exist, so the growth measured includes both.
    const size_t before = heapInUse();
    // Starting at before keeps the unsigned subtraction below from wrapping, also when the first
    // block ends the row and no reading is taken.
    size_t peak = before;
    InfoDecoder d;
    feedInfo(d, h.head);
    // Short repeats are joined into blocks of at least 16 KiB, so the heap is read at most 256
    // times in a row of 4 MiB. Blocks hold whole repeats and therefore follow on from one another
    // without breaking the pattern.
    std::string block;
    while (block.size() < 16 * 1024) block += h.repeat;
    // The condition does the feeding, and the heap is read only while the decoder wants more.
    for (size_t fed = 0; fed < total && feedInfo(d, block) == DecodeStatus::more; fed += block.size()) {
      peak = std::max(peak, heapInUse());
    }
    EXPECT_LT(peak - before, size_t{2} << 20) << h.name;
  }
}

// Length decides, not content: 12 bytes get a colon between pairs and their ASCII letters raised,
// even when they are not hex digits. The other lengths tried, 0, 11, 13 and 17, come back
// unchanged. In the last row two 2-byte characters and eight letters make the 12 bytes, and each
// character stays whole because it fills one pair.
TEST(FormatMAC, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"lower-case hex", "a0b1c2d3e4f5", "A0:B1:C2:D3:E4:F5"},
      {"already formatted", "A0:B1:C2:D3:E4:F5", "A0:B1:C2:D3:E4:F5"},
      {"not hex, still 12 bytes", "ghijklmnopqr", "GH:IJ:KL:MN:OP:QR"},
      {"11 bytes", "a0b1c2d3e4f", "a0b1c2d3e4f"},
      {"13 bytes", "a0b1c2d3e4f5a", "a0b1c2d3e4f5a"},
      {"empty", "", ""},
      {"12 bytes of multi-byte text only ascii raised",
       "\xc3\xa9\xc3\xa9"
       "abcdefgh",
       "\xc3\xa9:\xc3\xa9:AB:CD:EF:GH"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMAC(c.in), c.out) << c.name;
}

// Ports 0 and 80 leave the port out of the URL, 80 being the default of HTTP. The other ports are
// written after a colon, up to 65535, the largest a uint16_t holds.
TEST(InfoURL, PortRule) {
  struct Case {
    uint16_t port;
    std::string url;
  };
  const Case cases[] = {
      {0, "http://192.168.1.57/json/info"},           {80, "http://192.168.1.57/json/info"},
      {81, "http://192.168.1.57:81/json/info"},       {8080, "http://192.168.1.57:8080/json/info"},
      {65535, "http://192.168.1.57:65535/json/info"},
  };
  for (const auto& c : cases) EXPECT_EQ(infoURL("192.168.1.57", c.port), c.url) << c.port;
}

TEST(StoreInfo, Table) {
  const auto now = Clock::now();
  struct Stored {
    std::string name;
    std::string version;
    std::string mac;
    int64_t leds;
    std::string product;
  };
  struct Case {
    const char* name;
    infoReply in;
    Stored expected;
  };
  // The expected product is the brand, a space and the product, trimmed only at the outer ends of
  // the whole. So "\n B  B " and " P\t" leave three spaces before the P: the brand's last, the
  // joining one and the product's first. With only one of the two present, the joining space falls
  // at an end and goes too.
  const Case cases[] = {
      {"brand and product", reply("", "", "", "P", "B", 0), {"Instance", "", "", 0, "B P"}},
      {"product only", reply("", "", "", "P", "", 0), {"Instance", "", "", 0, "P"}},
      {"brand only", reply("", "", "", "", "B", 0), {"Instance", "", "", 0, "B"}},
      {"neither", infoReply{}, {"Instance", "", "", 0, ""}},
      {"outer white space trimmed, inner kept",
       reply("", "", "", " P\t", "\n B  B ", 0),
       {"Instance", "", "", 0, "B  B   P"}},
      {"unicode white space trimmed",
       reply("", "", "", "P\u00a0\u3000", "\u2003B", 0),
       {"Instance", "", "", 0, "B P"}},
      {"non-breaking space inside kept",
       reply("", "", "", "P\u00a0Q", "", 0),
       {"Instance", "", "", 0, "P\u00a0Q"}},
      {"name replaces", named("Desk"), {"Desk", "", "", 0, ""}},
      {"every field",
       reply("Desk", "0.15.0", "a0b1c2d3e4f5", "FOSS", "WLED", 30),
       {"Desk", "0.15.0", "A0:B1:C2:D3:E4:F5", 30, "WLED FOSS"}},
      {"MAC of 12 lower-case hex digits",
       reply("", "2.1.3", "3c6105abcdef", "", "", 144),
       {"Instance", "2.1.3", "3C:61:05:AB:CD:EF", 144, ""}},
      {"MAC already with colons",
       reply("", "", "3c:61:05:ab:cd:ef", "", "", 0),
       {"Instance", "", "3c:61:05:ab:cd:ef", 0, ""}},
      {"MAC of 11 characters",
       reply("", "", "3c6105abcde", "", "", 0),
       {"Instance", "", "3c6105abcde", 0, ""}},
      {"MAC of 13 characters",
       reply("", "", "3c6105abcdef0", "", "", 0),
       {"Instance", "", "3c6105abcdef0", 0, ""}},
  };
  for (const auto& c : cases) {
    Device d;
    // The device starts with other values so that a row shows what an empty reply field does. An
    // empty name keeps "Instance", while an empty version, MAC or product and a missing count
    // overwrite what was there.
    d.Name = "Instance";
    d.Version = "old";
    d.MAC = "old";
    d.LEDs = 99;
    d.Product = "old";
    storeInfo(d, c.in, now);
    EXPECT_EQ(d.Name, c.expected.name) << c.name;
    EXPECT_EQ(d.Version, c.expected.version) << c.name;
    EXPECT_EQ(d.MAC, c.expected.mac) << c.name;
    EXPECT_EQ(d.LEDs, c.expected.leds) << c.name;
    EXPECT_EQ(d.Product, c.expected.product) << c.name;
    EXPECT_EQ(d.infoAt, now) << c.name;
  }
}

// A device is asked when it is online, has an address, and was never fetched or was fetched more
// than 20 s ago. The bound itself does not count as stale: exactly 20 s is left alone, 1 ms more
// is asked.
TEST(SelectInfoTargets, OnlineWithAddressAndStale) {
  // The ages are taken from this value and it is also passed to selectInfoTargets. A second
  // reading of the clock there would push the row of exactly 20 s over the bound.
  const auto now = Clock::now();
  struct Case {
    const char* id;
    bool online;
    std::string ip;
    uint16_t port;
    // With nullopt, infoAt stays as a new Device has it, which must read as never fetched.
    std::optional<Clock::duration> infoAge;
    std::optional<std::string> url;  // nullopt: not asked
  };
  const Case cases[] = {
      {"never fetched", true, "10.0.0.1", 80, std::nullopt, "http://10.0.0.1/json/info"},
      {"fetched 21 s ago", true, "10.0.0.2", 81, std::chrono::seconds(21), "http://10.0.0.2:81/json/info"},
      {"fetched just over 20 s ago", true, "10.0.0.3", 0,
       std::chrono::seconds(20) + std::chrono::milliseconds(1), "http://10.0.0.3/json/info"},
      {"fetched exactly 20 s ago", true, "10.0.0.4", 80, std::chrono::seconds(20), std::nullopt},
      {"fetched 5 s ago", true, "10.0.0.5", 80, std::chrono::seconds(5), std::nullopt},
      {"offline", false, "10.0.0.6", 80, std::nullopt, std::nullopt},
      {"no address", true, "", 80, std::nullopt, std::nullopt},
  };
  State st;
  for (const auto& c : cases) {
    // Filled completely before the callback moves it into the record, because d is null after
    // that.
    auto d = std::make_unique<Device>();
    d->ID = c.id;
    d->Online = c.online;
    d->IP = c.ip;
    d->Port = c.port;
    if (c.infoAge) d->infoAt = now - *c.infoAge;
    st.change([&](Record& r) {
      r.devices[c.id] = std::move(d);
      return true;
    });
  }
  const auto targets = selectInfoTargets(st, now);
  for (const auto& c : cases) {
    // A target names its device by pointer, so the row's device is looked up to match the two. The
    // pointer may be used after read returns because nothing changes st once the first loop is
    // over.
    const Device* device = st.read([&](const Record& r) { return r.devices.at(c.id).get(); });
    std::optional<std::string> got;
    for (const auto& t : targets) {
      if (t.device == device) got = t.url;
    }
    EXPECT_EQ(got, c.url) << c.id;
  }
  // The loop above would not notice a device listed twice with the same URL, or a target that
  // belongs to no row; the count does.
  EXPECT_EQ(targets.size(), 3u);
}

// A stored reply counts as a change of the device list only when a field the
// list shows changed; the fetch time alone is not shown.
TEST(StoreInfo, ReportsShownChanges) {
  const auto now = Clock::now();
  // The baseline that is stored first. A row differs from it in one field at most, so a wrong
  // answer points at that field.
  const infoReply same = reply("Desk", "1.0", "aabbccddeeff", "P", "B", 4);
  struct Case {
    const char* name;
    infoReply in;
    bool shown;
  };
  // Changes are judged on the values as stored, not as received. Both "aabbccddeeff" and
  // "AABBCCDDEEFF" are stored as AA:BB:CC:DD:EE:FF, and "P\t" gives "B P" again, so neither
  // counts. The 14-character MAC is kept unformatted and does.
  const Case cases[] = {
      {"the same reply again", same, false},
      {"empty name keeps the name", reply("", "1.0", "aabbccddeeff", "P", "B", 4), false},
      {"MAC the same once formatted", reply("Desk", "1.0", "AABBCCDDEEFF", "P", "B", 4), false},
      {"product the same once trimmed", reply("Desk", "1.0", "aabbccddeeff", "P\t", "B", 4), false},
      {"new name", reply("Lamp", "1.0", "aabbccddeeff", "P", "B", 4), true},
      {"new version", reply("Desk", "1.1", "aabbccddeeff", "P", "B", 4), true},
      {"new MAC", reply("Desk", "1.0", "aabbccddeeff00", "P", "B", 4), true},
      {"new product", reply("Desk", "1.0", "aabbccddeeff", "Q", "B", 4), true},
      {"new LED count", reply("Desk", "1.0", "aabbccddeeff", "P", "B", 5), true},
  };
  for (const auto& c : cases) {
    Device d;
    // Stored a minute earlier, so the check on infoAt proves that the time moves forward even in
    // rows that report no change.
    storeInfo(d, same, now - std::chrono::minutes(1));
    EXPECT_EQ(storeInfo(d, c.in, now), c.shown) << c.name;
    EXPECT_EQ(d.infoAt, now) << c.name;
  }
}

}  // namespace
}  // namespace tf
