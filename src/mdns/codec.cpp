// Query encoder and response parser for multicast DNS.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "mdns/mdns.h"
#include "text/text.h"

namespace tf {

std::vector<uint8_t>& encodeName(std::vector<uint8_t>& buffer, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    const size_t dot = name.find('.');
    std::string_view piece = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (piece.empty()) continue;
    // A length byte holds at most 255; a longer piece is cut so that the byte
    // always matches the bytes that follow and the message stays aligned.
    if (piece.size() > 255) piece = piece.substr(0, 255);
    buffer.push_back(static_cast<uint8_t>(piece.size()));
    buffer.insert(buffer.end(), piece.begin(), piece.end());
  }
  buffer.push_back(0);
  return buffer;
}

std::vector<uint8_t> buildQuery(std::span<const std::string> names, uint16_t qtype) {
  std::vector<uint8_t> out(12, 0);
  out[4] = static_cast<uint8_t>(names.size() >> 8);
  out[5] = static_cast<uint8_t>(names.size());
  for (const auto& name : names) {
    encodeName(out, name);
    out.push_back(static_cast<uint8_t>(qtype >> 8));
    out.push_back(static_cast<uint8_t>(qtype));
    out.push_back(0x80);  // class IN with the unicast-response bit
    out.push_back(0x01);
  }
  return out;
}

namespace {

// In the order of ParseError.
constexpr std::array<std::string_view, 8> errorTexts = {
    "",              // none
    "short msg",     // shortMsg
    "short rr",      // shortRR
    "short rdata",   // shortRData
    "short name",    // shortName
    "short label",   // shortLabel
    "short ptr",     // shortPtr
    "too many hops"  // tooManyHops
};
static_assert(errorTexts.size() == static_cast<size_t>(ParseError::tooManyHops) + 1);

// The only code that touches message bytes. Every read checks the remaining
// length once, by comparison, and reports failure; the position never goes
// past the end, so no offset arithmetic can wrap.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }
  // Moves to `offset`; an offset past the end leaves the reader at the end.
  void seek(size_t offset) { pos_ = std::min(offset, bytes_.size()); }
  size_t remaining() const { return bytes_.size() - pos_; }
  // Moves `n` bytes on; fails (and stops at the end) when fewer remain.
  bool skip(size_t n) {
    if (n > remaining()) {
      pos_ = bytes_.size();
      return false;
    }
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool u16(uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& out) {
    uint16_t hi = 0, lo = 0;
    if (remaining() < 4 || !u16(hi) || !u16(lo)) return false;
    out = uint32_t{hi} << 16 | lo;
    return true;
  }
  // Copies the next out.size() bytes.
  bool copy(std::span<uint8_t> out) {
    if (out.size() > remaining()) return false;
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  // The next `n` bytes as text, valid while the message is.
  bool text(size_t n, std::string_view& out) {
    if (n > remaining()) return false;
    out = {reinterpret_cast<const char*>(bytes_.data() + pos_), n};
    pos_ += n;
    return true;
  }
  // A reader over the next `n` bytes only.
  bool sub(size_t n, Reader& out) {
    if (n > remaining()) return false;
    out = Reader(bytes_.subspan(pos_, n));
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;  // always <= bytes_.size()
};

// Labels and pointers of one name, with its end: bounds a pointer loop.
constexpr int maxNameSteps = 64;

struct NameEnd {
  size_t next = 0;  // offset after the name as written where it began
  ParseError error = ParseError::none;
};

// Message layout (all integers big-endian):
//
//   0        2        4        6        8        10       12
//   +--------+--------+--------+--------+--------+--------+
//   |   ID   | flags  |QDCOUNT |ANCOUNT |NSCOUNT |ARCOUNT |  flags bit 15 = QR
//   +--------+--------+--------+--------+--------+--------+
//   questions: name, QTYPE(2), QCLASS(2)             (skipped)
//   records:   name, TYPE(2), CLASS(2), TTL(4), RDLENGTH(2), RDATA
//
//   name   a sequence of steps, each starting with one byte c:
//            c == 0      end of name
//            c <  0xC0   label: c bytes follow (64..191 taken as lengths too)
//            c >= 0xC0   pointer: 14-bit offset (c & 0x3F, next byte), any direction
//
//   RDATA  A    4 address bytes
//          PTR  name
//          TXT  (length byte, bytes)*
//          SRV  priority(2) weight(2) port(2) target name
//
// Names inside RDATA are read against the whole message and may reach past
// RDLENGTH; the next record still starts right after RDATA.
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> message) : reader_(message) {}

  // Reads the name at `offset` into `out` (received case); `out` is empty on error.
  NameEnd name(size_t offset, std::string& out) const;
  // Reads the header, skips the questions and appends the records to `records`
  // until the first fault.
  ParseError message(std::vector<rr>& records);

 private:
  ParseError record(rr& out);
  // Fills the fields of `out` that its type carries; `data` spans RDATA, which begins at `dataAt`.
  void decodeData(rr& out, Reader data, size_t dataAt);

  Reader reader_;     // the whole message, at the next question or record
  std::string name_;  // the last name read, before it is lower-cased or copied
};

NameEnd Parser::name(size_t offset, std::string& out) const {
  const auto fail = [&out](ParseError error) {
    out.clear();
    return NameEnd{0, error};
  };
  out.clear();
  Reader r = reader_;
  r.seek(offset);
  std::optional<size_t> afterPointer;  // where the name ends once it has jumped
  for (int step = 0; step < maxNameSteps; ++step) {
    uint8_t c = 0;
    if (!r.u8(c)) return fail(ParseError::shortName);
    if (c == 0) return {afterPointer.value_or(r.offset())};
    if (c < 0xC0) {
      std::string_view label;
      if (!r.text(c, label)) return fail(ParseError::shortLabel);
      if (!out.empty()) out += '.';
      out += label;
      continue;
    }
    uint8_t low = 0;
    if (!r.u8(low)) return fail(ParseError::shortPtr);
    if (!afterPointer) afterPointer = r.offset();
    r.seek((static_cast<size_t>(c & 0x3F) << 8) | low);
  }
  return fail(ParseError::tooManyHops);
}

ParseError Parser::message(std::vector<rr>& records) {
  uint16_t id = 0, flags = 0, qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  if (!(reader_.u16(id) && reader_.u16(flags) && reader_.u16(qdcount) && reader_.u16(ancount) &&
        reader_.u16(nscount) && reader_.u16(arcount))) {
    return ParseError::shortMsg;
  }
  if (!(flags & 0x8000)) return ParseError::none;  // a query, such as our own looped back

  for (uint16_t i = 0; i < qdcount; ++i) {
    const NameEnd end = name(reader_.offset(), name_);
    if (end.error != ParseError::none) return end.error;
    // QTYPE and QCLASS need not be present; a later read reports the shortfall.
    reader_.seek(end.next);
    reader_.skip(4);
  }

  const uint32_t count = uint32_t{ancount} + nscount + arcount;
  // Each record takes at least 11 bytes, so a forged count cannot reserve much.
  records.reserve(std::min<size_t>(count, reader_.remaining() / 11));
  for (uint32_t i = 0; i < count; ++i) {
    rr rec;
    if (const ParseError error = record(rec); error != ParseError::none) return error;
    records.push_back(std::move(rec));
  }
  return ParseError::none;
}

ParseError Parser::record(rr& out) {
  const NameEnd owner = name(reader_.offset(), name_);
  if (owner.error != ParseError::none) return owner.error;
  reader_.seek(owner.next);
  uint16_t type = 0, klass = 0, dataSize = 0;
  uint32_t ttl = 0;
  if (!(reader_.u16(type) && reader_.u16(klass) && reader_.u32(ttl) && reader_.u16(dataSize))) {
    return ParseError::shortRR;
  }
  const size_t dataAt = reader_.offset();
  Reader data;
  if (!reader_.sub(dataSize, data)) return ParseError::shortRData;
  out.Name = lowerCase(name_);
  out.Type = type;
  decodeData(out, data, dataAt);
  return ParseError::none;
}

void Parser::decodeData(rr& out, Reader data, size_t dataAt) {
  switch (out.Type) {
    case typeA:
      if (data.remaining() == 4) {
        std::array<uint8_t, 4> ip{};
        if (data.copy(ip)) out.IP = ip;
      }
      break;
    case typePTR:
      if (name(dataAt, name_).error == ParseError::none) out.PTR = name_;
      break;
    case typeTXT: {
      // Count first so the list is allocated once.
      Reader counter = data;
      size_t count = 0;
      uint8_t size = 0;
      std::string_view piece;
      while (counter.u8(size) && counter.text(size, piece)) ++count;
      out.TXT.reserve(count);
      while (data.u8(size) && data.text(size, piece)) out.TXT.emplace_back(piece);
      break;
    }
    case typeSRV:
      if (data.remaining() > 5) {
        uint16_t port = 0;
        if (data.skip(4) && data.u16(port)) out.Port = port;
        if (name(dataAt + 6, name_).error == ParseError::none) out.Target = lowerCase(name_);
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::string_view errorText(ParseError error) { return errorTexts[static_cast<size_t>(error)]; }

NameResult readName(std::span<const uint8_t> message, size_t offset) {
  NameResult out;
  const NameEnd end = Parser(message).name(offset, out.name);
  out.next = end.next;
  out.error = end.error;
  return out;
}

ParseResult parseMessage(std::span<const uint8_t> message) {
  ParseResult out;
  out.error = Parser(message).message(out.records);
  return out;
}

}  // namespace tf
