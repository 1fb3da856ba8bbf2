/*
 * Checks the mDNS codec on raw bytes: names and queries written, names and whole messages read,
 * including cut, looping and badly formed ones. Small helpers assemble the wire format by hand, so
 * expected bytes do not come from the code under test. The tables run each message through the
 * reader and compare the result and the error text; whole records are first turned into one line
 * each by show or fixtureLine. Rows that end in an error also state which records survive. The
 * last test reads stored messages from the fixture directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mdns/mdns.h"

namespace tf {
namespace {

using Bytes = std::vector<uint8_t>;

// The left side is taken by value so that a chain of + can reuse one growing buffer.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes& operator+=(Bytes& a, const Bytes& b) { return a = std::move(a) + b; }

Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Network order, high byte first: u16(0x8001) gives 80 01. Bits above the lowest 16 are dropped.
Bytes u16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes u32(unsigned v) { return u16(v >> 16) + u16(v & 0xFFFF); }
// One length byte, then the text, so at most 255 bytes fit. The 63-byte limit of DNS is not
// applied because the tables need lengths up to 255. The braces make a vector of one byte with
// this value, not a vector of that size.
Bytes label(std::string_view s) { return Bytes{static_cast<uint8_t>(s.size())} + raw(s); }
// Two set top bits mark a compression pointer and the other 14 hold an offset from the start of
// the message: ptr(8) is C0 08. Offsets must stay below 0x4000.
Bytes ptr(size_t offset) { return u16(0xC000 | static_cast<unsigned>(offset)); }
// Labels written by hand (not by encodeName), ending with the root.
Bytes name(std::string_view dotted) {
  Bytes out;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    // With no dot left, find gives npos and substr takes the whole rest. "a.b" becomes 01 61 01 62
    // 00, and empty text just the root byte.
    out += label(dotted.substr(0, dot));
    dotted = dot == std::string_view::npos ? "" : dotted.substr(dot + 1);
  }
  return out + Bytes{0};
}
Bytes header(unsigned flags, unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0) {
  // Twelve bytes: id 0, the flags, then the counts of questions, answers, authority and additional
  // records. Callers pass the counts themselves, so these can disagree with what follows.
  return u16(0) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}
Bytes record(const Bytes& owner, unsigned type, const Bytes& data) {
  // Ten fixed bytes stand between owner and data: type, class 0x8001 (IN with the cache-flush
  // bit), a TTL of 120 and the data length. The offsets worked out below count on that 10.
  return owner + u16(type) + u16(0x8001) + u32(120) + u16(static_cast<unsigned>(data.size())) + data;
}
Bytes question(const Bytes& qname, unsigned type = 12) { return qname + u16(type) + u16(0x8001); }
Bytes repeat(const Bytes& piece, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr unsigned response = 0x8400;

// One line per record, showing only the fields that are set.
std::string show(const rr& r) {
  std::string s = r.Name + " " + std::to_string(r.Type);
  if (!r.PTR.empty()) s += " ptr=" + r.PTR;
  if (!r.Target.empty()) s += " target=" + r.Target;
  if (r.Port != 0) s += " port=" + std::to_string(r.Port);
  if (r.IP) {
    s += " ip=";
    for (size_t i = 0; i < 4; ++i) s += (i ? "." : "") + std::to_string((*r.IP)[i]);
  }
  // A record without strings and one with a single empty string must look different: the first
  // prints nothing here, the second txt=[""].
  if (!r.TXT.empty()) {
    s += " txt=[";
    for (size_t i = 0; i < r.TXT.size(); ++i) s += (i ? ",\"" : "\"") + r.TXT[i] + "\"";
    s += "]";
  }
  return s;
}

std::vector<std::string> showAll(const std::vector<rr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(show(r));
  return out;
}

std::string joined(const std::string& piece, int times) {
  std::string s = piece;
  for (int i = 1; i < times; ++i) s += "." + piece;
  return s;
}

TEST(EncodeName, WireForm) {
  struct Case {
    const char* name;
    std::string in;
    Bytes expected;
  };
  const Case cases[] = {
      {"plain", "local", label("local") + Bytes{0}},
      {"one trailing dot dropped", "local.", label("local") + Bytes{0}},
      {"empty is the root", "", Bytes{0}},
      {"lone dot is the root", ".", Bytes{0}},
      {"empty labels skipped", "a..b.", label("a") + label("b") + Bytes{0}},
      {"case kept", "Kitchen._WLED", label("Kitchen") + label("_WLED") + Bytes{0}},
      {"no 63-byte limit", std::string(100, 'x'), label(std::string(100, 'x')) + Bytes{0}},
      {"longest label that fits a length byte", std::string(255, 'y'),
       label(std::string(255, 'y')) + Bytes{0}},
      {"longer label cut to 255 bytes", std::string(300, 'z') + ".local",
       label(std::string(255, 'z')) + label("local") + Bytes{0}},
  };
  for (const auto& c : cases) {
    // The leading 0xAA proves that encodeName appends to the buffer and leaves what was there.
    Bytes buffer{0xAA};
    EXPECT_EQ(encodeName(buffer, c.in), Bytes{0xAA} + c.expected) << c.name;
  }
}

TEST(BuildQuery, BothServiceTypes) {
  const std::vector<std::string> names = {"_tavorinex._tcp.local", "_wled._tcp.local"};
  const Bytes expected = header(0, 2, 0) + label("_tavorinex") + label("_tcp") + label("local") +
                         Bytes{0, 0, 0x0C, 0x80, 0x01} + label("_wled") + label("_tcp") + label("local") +
                         Bytes{0, 0, 0x0C, 0x80, 0x01};
  EXPECT_EQ(buildQuery(names, typePTR), expected);
}

TEST(BuildQuery, TypeAndCount) {
  const std::vector<std::string> names = {"a.local"};
  const Bytes expected = header(0, 1, 0) + name("a.local") + Bytes{0, 0xFF, 0x80, 0x01};
  EXPECT_EQ(buildQuery(names, typeANY), expected);
  EXPECT_EQ(buildQuery({}, typeA), header(0, 0, 0));
  const std::vector<std::string> many(256, "h.local");
  const Bytes q = buildQuery(many, typeA);
  // Bytes 4 and 5 hold the question count; 256 is 01 00, so a count kept in a single byte would
  // read 0. Each question takes 9 bytes of name and 4 of type and class, 12 + 256 * 13 = 3340 in
  // all, which leaves no room for compressing the repeated names.
  EXPECT_EQ(Bytes(q.begin() + 4, q.begin() + 6), u16(256));
  EXPECT_EQ(q.size(), 12 + 256 * (name("h.local").size() + 4));
}

TEST(ReadName, Table) {
  struct Case {
    const char* name;
    Bytes message;
    size_t offset;
    std::string expected;
    size_t next;
    std::string error;
  };
  // The label _wled starts at offset 8, after the length byte and the 7 letters of Kitchen; hence
  // ptr(8) below.
  const Bytes kitchen = name("Kitchen._wled._tcp.local");  // 26 bytes at offset 0
  // After a pointer, next is the byte behind its two bytes, not the end of the name it leads to.
  // The hop rows set a budget of 64 steps, where each label, each pointer and the final root count
  // as one: 63 labels and a root pass, as do 62 labels, a pointer and a root, but 64 labels and a
  // root do not. The SIZE_MAX row needs bounds checks that do not wrap round.
  const Case cases[] = {
      {"labels", kitchen, 0, "Kitchen._wled._tcp.local", 26, ""},
      {"root", Bytes{7, 0}, 1, "", 2, ""},
      {"only a pointer", kitchen + ptr(8), 26, "_wled._tcp.local", 28, ""},
      {"labels then a pointer", kitchen + label("Porch") + ptr(8), 26, "Porch._wled._tcp.local", 34, ""},
      {"pointer to a pointer", kitchen + ptr(8) + ptr(26), 28, "_wled._tcp.local", 30, ""},
      {"forward pointer", ptr(4) + Bytes{9, 9} + name("a.b"), 0, "a.b", 2, ""},
      {"label bytes kept raw", label("A.b") + label("\xC3\x89\xFF") + Bytes{0}, 0, "A.b.\xC3\x89\xFF", 9, ""},
      {"lengths 64 to 191 are labels", label(std::string(191, 'q')) + Bytes{0}, 0, std::string(191, 'q'), 193,
       ""},
      {"63 labels", repeat(label("a"), 63) + Bytes{0}, 0, joined("a", 63), 127, ""},
      {"62 labels and a pointer", Bytes{0} + repeat(label("b"), 62) + ptr(0), 1, joined("b", 62), 127, ""},
      {"64 labels", repeat(label("a"), 64) + Bytes{0}, 0, "", 0, "too many hops"},
      {"64 labels of 191 bytes", repeat(label(std::string(191, 'm')), 64) + Bytes{0}, 0, "", 0,
       "too many hops"},
      {"pointer to itself", Bytes{1, 2} + ptr(2), 2, "", 0, "too many hops"},
      {"two pointers in a loop", ptr(2) + ptr(0), 0, "", 0, "too many hops"},
      {"offset at the end", kitchen, 26, "", 0, "short name"},
      {"offset far past the end", kitchen, SIZE_MAX, "", 0, "short name"},
      {"label ends at the end, no root", label("abc"), 0, "", 0, "short name"},
      {"label past the end", Bytes{4, 'a', 'b', 'c'}, 0, "", 0, "short label"},
      {"label length 191 past the end", Bytes{191, 'a'}, 0, "", 0, "short label"},
      {"pointer cut after one byte", label("a") + Bytes{0xC0}, 0, "", 0, "short ptr"},
      {"pointer past the end", ptr(0x3FFF), 0, "", 0, "short name"},
  };
  for (const auto& c : cases) {
    const NameResult got = readName(c.message, c.offset);
    EXPECT_EQ(got.name, c.expected) << c.name;
    // A failed read gives an empty name and next 0, even if some labels had been read before the
    // error.
    EXPECT_EQ(got.next, c.next) << c.name;
    EXPECT_EQ(errorText(got.error), c.error) << c.name;
  }
}

// A typical controller answer: question, then PTR, SRV, TXT and A, compressed.
Bytes controllerAnswer() {
  Bytes m = header(response, 1, 4);
  const size_t service = m.size();
  m += question(name("_WLED._tcp.local"));
  // Where the data of the next record will start: after 2 bytes of owner pointer and the 10 fixed
  // bytes. The question ends at 34, so this is 46, and ptr(46) then stands for
  // Kitchen._WLED._tcp.local.
  const size_t ptrData = m.size() + 2 + 10;
  m += record(ptr(service), 12, label("Kitchen") + ptr(service));
  const size_t srvData = m.size() + 2 + 10;
  m +=
      record(ptr(ptrData), 33, u16(0) + u16(0) + u16(80) + label("WLED-Kitchen") + label("local") + Bytes{0});
  m += record(ptr(ptrData), 16, label("mac=a0b1c2") + label("v=0.15"));
  // Adding 6 skips priority, weight and port, so the pointer lands on the SRV target, at 68 + 6 =
  // 74.
  m += record(ptr(srvData + 6), 1, Bytes{192, 168, 1, 57});
  return m;
}

TEST(ParseMessage, Table) {
  struct Case {
    const char* name;
    Bytes message;
    std::vector<std::string> records;
    std::string error;
  };
  const Bytes hdr1 = header(response, 0, 1);
  // 23 bytes: 9 of name, 10 fixed and 4 of address. As a second record it shows whether parsing
  // went on at the right place.
  const Bytes a1 = record(name("a.local"), 1, Bytes{10, 0, 0, 1});
  // Owners and SRV targets are lower-cased, PTR targets kept as sent. A field that cannot be read
  // is left unset and parsing goes on where the data length says; an error in the framing stops
  // the parse but keeps earlier records. Names may read on past their data: the x label without a
  // root runs into the next owner and gives x.a.local. The pointer to 12 + 3 + 10 = 25 points at
  // itself.
  const Case cases[] = {
      {"typical controller answer",
       controllerAnswer(),
       {"_wled._tcp.local 12 ptr=Kitchen._WLED._tcp.local",
        "kitchen._wled._tcp.local 33 target=wled-kitchen.local port=80",
        "kitchen._wled._tcp.local 16 txt=[\"mac=a0b1c2\",\"v=0.15\"]",
        "wled-kitchen.local 1 ip=192.168.1.57"},
       ""},
      {"11 bytes", Bytes(11, 0x84), {}, "short msg"},
      {"12-byte query", header(0, 0, 0), {}, ""},
      {"query with records is ignored", header(0, 0, 1) + a1, {}, ""},
      {"error code and truncation ignored", header(0x8603, 0, 1) + a1, {"a.local 1 ip=10.0.0.1"}, ""},
      {"answer, authority and additional alike",
       header(response, 0, 1, 1, 1) + a1 + a1 + a1,
       {"a.local 1 ip=10.0.0.1", "a.local 1 ip=10.0.0.1", "a.local 1 ip=10.0.0.1"},
       ""},
      {"question without type and class", header(response, 1, 0) + name("x.local"), {}, ""},
      {"question without type and class, one record",
       header(response, 1, 1) + name("x.local"),
       {},
       "short name"},
      {"question name fails", header(response, 1, 1) + Bytes{5, 'a'}, {}, "short label"},
      {"question pointer loop", header(response, 1, 1) + ptr(12), {}, "too many hops"},
      {"owner name lower-cased",
       hdr1 + record(name("Kitchen._WLED._tcp.local"), 28, Bytes(16, 0)),
       {"kitchen._wled._tcp.local 28"},
       ""},
      {"non-ASCII owner lower-cased",
       hdr1 + record(name("CAF\xC3\x89.local"), 28, {}),
       {"caf\xC3\xA9.local 28"},
       ""},
      {"invalid UTF-8 owner", hdr1 + record(name("A\xFF.local"), 28, {}), {"a\xEF\xBF\xBD.local 28"}, ""},
      {"PTR target keeps bytes and case",
       hdr1 + record(name("_wled._tcp.local"), 12, name("\xC3\x89T\xFF.x")),
       {"_wled._tcp.local 12 ptr=\xC3\x89T\xFF.x"},
       ""},
      {"PTR target read fails, parsing goes on",
       header(response, 0, 2) + record(name("s"), 12, ptr(12 + 3 + 10)) + a1,
       {"s 12", "a.local 1 ip=10.0.0.1"},
       ""},
      {"PTR target may run past its data",
       header(response, 0, 2) + record(name("s"), 12, label("x")) + a1,
       {"s 12 ptr=x.a.local", "a.local 1 ip=10.0.0.1"},
       ""},
      {"A with 16 bytes has no address", hdr1 + record(name("h"), 1, Bytes(16, 1)), {"h 1"}, ""},
      {"A with 3 bytes has no address", hdr1 + record(name("h"), 1, Bytes{1, 2, 3}), {"h 1"}, ""},
      {"SRV with 5 bytes", hdr1 + record(name("s"), 33, Bytes{0, 0, 0, 0, 0x1F}), {"s 33"}, ""},
      {"SRV with 6 bytes reads the target after its data",
       header(response, 0, 2) + record(name("s"), 33, u16(0) + u16(0) + u16(8080)) + a1,
       {"s 33 target=a.local port=8080", "a.local 1 ip=10.0.0.1"},
       ""},
      {"SRV target fails, port kept",
       hdr1 + record(name("s"), 33, u16(1) + u16(2) + u16(443) + Bytes{7, 'x'}),
       {"s 33 port=443"},
       ""},
      {"SRV target lower-cased",
       hdr1 + record(name("s"), 33, u16(0) + u16(0) + u16(80) + name("Host-\xC3\x89.LOCAL")),
       {"s 33 target=host-\xC3\xA9.local port=80"},
       ""},
      {"TXT with an empty string",
       hdr1 + record(name("t"), 16, Bytes{3, 'a', '=', '1', 0}),
       {"t 16 txt=[\"a=1\",\"\"]"},
       ""},
      {"TXT string past its data", hdr1 + record(name("t"), 16, Bytes{5, 'a', 'b'}), {"t 16"}, ""},
      {"TXT stops at a string past its data",
       hdr1 + record(name("t"), 16, Bytes{1, 'k', 9, 'v'}),
       {"t 16 txt=[\"k\"]"},
       ""},
      {"TXT with no data", hdr1 + record(name("t"), 16, {}), {"t 16"}, ""},
      {"record ending exactly at the end",
       hdr1 + record(name("t"), 16, label("x=1")),
       {"t 16 txt=[\"x=1\"]"},
       ""},
      {"second record short of its fixed part",
       header(response, 0, 2) + a1 + name("b") + Bytes(9, 0),
       {"a.local 1 ip=10.0.0.1"},
       "short rr"},
      {"second record short of its data",
       header(response, 0, 2) + a1 + name("b") + u16(1) + u16(1) + u32(0) + u16(4) + Bytes{1, 2, 3},
       {"a.local 1 ip=10.0.0.1"},
       "short rdata"},
      {"fewer records than counted", header(response, 0, 3) + a1, {"a.local 1 ip=10.0.0.1"}, "short name"},
      {"second owner is a pointer loop",
       header(response, 0, 2) + a1 + ptr(12 + a1.size()),
       {"a.local 1 ip=10.0.0.1"},
       "too many hops"},
      {"second owner pointer cut",
       header(response, 0, 2) + a1 + Bytes{0xC0},
       {"a.local 1 ip=10.0.0.1"},
       "short ptr"},
      {"owners pointing at earlier names",
       header(response, 0, 3) + record(name("Desk.Local"), 16, {}) + record(ptr(12), 16, {}) +
           record(ptr(12), 33, u16(0) + u16(0) + u16(1) + ptr(12)),
       {"desk.local 16", "desk.local 16", "desk.local 33 target=desk.local port=1"},
       ""},
      {"a pointer to a name of 63 labels is one step too many",
       header(response, 0, 2) + record(repeat(label("a"), 63) + Bytes{0}, 28, {}) + ptr(12),
       {joined("a", 63) + " 28"},
       "too many hops"},
      {"a pointer to a name of 62 labels is read",
       header(response, 0, 3) + record(repeat(label("a"), 62) + Bytes{0}, 28, {}) + record(ptr(12), 28, {}) +
           record(ptr(12), 28, {}),
       {joined("a", 62) + " 28", joined("a", 62) + " 28", joined("a", 62) + " 28"},
       ""},
      {"forged counts", header(response, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF) + Bytes{0}, {}, "short name"},
  };
  for (const auto& c : cases) {
    const ParseResult got = parseMessage(c.message);
    EXPECT_EQ(showAll(got.records), c.records) << c.name;
    EXPECT_EQ(errorText(got.error), c.error) << c.name;
  }
}

TEST(ParseMessage, RecordsOwnTheirTexts) {
  Bytes message = controllerAnswer();
  const ParseResult got = parseMessage(message);
  // Overwriting comes before freeing, since freed memory could still hold the old text and hide a
  // record that only points into it.
  std::fill(message.begin(), message.end(), uint8_t{0});
  message.clear();
  message.shrink_to_fit();
  ASSERT_EQ(got.records.size(), 4u);
  EXPECT_EQ(got.records[0].PTR, "Kitchen._WLED._tcp.local");
  EXPECT_EQ(got.records[1].Target, "wled-kitchen.local");
  EXPECT_EQ(got.records[2].TXT, (std::vector<std::string>{"mac=a0b1c2", "v=0.15"}));
}

TEST(ParseMessage, ReadsWhatBuildQueryWrites) {
  // A looped-back query is ignored; flipped into a response its questions
  // are skipped and the names it carries read back unchanged.
  const std::vector<std::string> names = {"Kitchen._wled._tcp.local", "h.local"};
  Bytes q = buildQuery(names, typeANY);
  EXPECT_TRUE(parseMessage(q).records.empty());
  EXPECT_EQ(readName(q, 12).name, names[0]);
  // The second question starts 4 bytes after the first name ends, past its type and class.
  EXPECT_EQ(readName(q, readName(q, 12).next + 4).name, names[1]);
  // Byte 2 is the high byte of the flags; 0x84 sets the response bit, so the message is no longer
  // ignored.
  q[2] = 0x84;
  const ParseResult got = parseMessage(q);
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(got.error, ParseError::none);
}

// The line form written by tests/fixtures/dns/make_fixtures.py.
std::string escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Plain char may be signed; without the cast a byte such as C3 could be negative and index
    // outside hex.
    const auto c = static_cast<uint8_t>(ch);
    // Escaping %, | and space keeps the fields separable and the text unambiguous: a space becomes
    // %20 and é becomes %C3%A9.
    if (c > 0x20 && c < 0x7F && c != '%' && c != '|') {
      out.push_back(ch);
    } else {
      out += {'%', hex[c >> 4], hex[c & 0xF]};
    }
  }
  return out;
}
std::string fixtureLine(const rr& r) {
  std::string ip;
  if (r.IP) {
    for (size_t i = 0; i < 4; ++i) ip += (i ? "." : "") + std::to_string((*r.IP)[i]);
  }
  // Six fields are written in any case, then one per TXT string, so an A record reads
  // a.local|1|||0|10.0.0.1. An unset text field still leaves its separators, and an empty TXT
  // string adds a bare |.
  std::string line = escaped(r.Name) + "|" + std::to_string(r.Type) + "|" + escaped(r.PTR) + "|" +
                     escaped(r.Target) + "|" + std::to_string(r.Port) + "|" + ip;
  for (const auto& t : r.TXT) line += "|" + escaped(t);
  return line;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. A file that cannot be opened is reported and gives an empty string.
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Messages built and read back by dnspython: the codec must see the same records.
TEST(ParseMessage, SameRecordsAsDnspython) {
  for (const char* fixture :
       {"tavorinex_answer", "wled_answer", "unicode_answer", "avahi_style_answer", "many_controllers"}) {
    const std::string base = std::string(TF_FIXTURES) + "/dns/" + fixture;
    const std::string wire = readFile(base + ".bin");
    std::vector<std::string> expected;
    std::istringstream lines(readFile(base + ".txt"));
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    ASSERT_FALSE(expected.empty()) << fixture;

    const ParseResult got =
        parseMessage(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    EXPECT_EQ(got.error, ParseError::none) << fixture;
    std::vector<std::string> actual;
    for (const auto& r : got.records) actual.push_back(fixtureLine(r));
    EXPECT_EQ(actual, expected) << fixture;
  }
}

}  // namespace
}  // namespace tf
