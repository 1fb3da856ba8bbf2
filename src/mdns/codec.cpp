// Query encoder and response parser for multicast DNS.

#include <algorithm>
#include <cstring>

#include "mdns/mdns.h"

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

// The only code that touches message bytes. Every read checks the remaining
// length once, by comparison, and reports failure; the position never goes
// past the end, so no offset arithmetic can wrap. Reads are forced inline:
// each is a compare and a load or two.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[gnu::always_inline]] size_t offset() const { return pos_; }
  // Moves to `offset`; an offset past the end leaves the reader at the end.
  [[gnu::always_inline]] void seek(size_t offset) { pos_ = std::min(offset, bytes_.size()); }
  // Moves `n` bytes on; fails (and stops at the end) when fewer remain.
  [[gnu::always_inline]] bool skip(size_t n) {
    if (n > remaining()) {
      pos_ = bytes_.size();
      return false;
    }
    pos_ += n;
    return true;
  }
  [[gnu::always_inline]] bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  [[gnu::always_inline]] bool u16(uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  [[gnu::always_inline]] bool u32(uint32_t& out) {
    uint16_t hi = 0, lo = 0;
    if (remaining() < 4 || !u16(hi) || !u16(lo)) return false;
    out = uint32_t{hi} << 16 | lo;
    return true;
  }
  // Copies the next out.size() bytes.
  [[gnu::always_inline]] bool copy(std::span<uint8_t> out) {
    if (out.size() > remaining()) return false;
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  // The next `n` bytes as text, valid while the message is.
  [[gnu::always_inline]] bool text(size_t n, std::string_view& out) {
    if (n > remaining()) return false;
    out = {reinterpret_cast<const char*>(bytes_.data() + pos_), n};
    pos_ += n;
    return true;
  }
  // A reader over the next `n` bytes only.
  [[gnu::always_inline]] bool sub(size_t n, Reader& out) {
    if (n > remaining()) return false;
    out = Reader(bytes_.subspan(pos_, n));
    pos_ += n;
    return true;
  }

 private:
  [[gnu::always_inline]] size_t remaining() const { return bytes_.size() - pos_; }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;  // always <= bytes_.size()
};

constexpr int maxNameSteps = 64;
// Up to 64 labels of at most 191 bytes, each but the first after a dot (the
// 64th is copied before the step limit ends the read).
constexpr size_t maxNameBytes = static_cast<size_t>(maxNameSteps) * 192;

// Space for one decoded name, on the stack, so reading allocates nothing.
struct NameBuffer {
  std::array<char, maxNameBytes> bytes;
  size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// Out of line, so the copy is a call to memcpy: inlined where the length is
// known to be small, GCC copies with a slow-starting "rep movs".
[[gnu::noinline]] void copyText(std::string& out, std::string_view text) { out.assign(text); }

struct NameEnd {
  size_t next = 0;
  const char* error = nullptr;
  int steps = 0;  // labels, pointers and the terminator, on success
};

// Reads the name at `offset` into `out` (received case). Names are
// sequences of steps, each one byte c:
//   c == 0          end of name
//   c <  0xC0       label: c bytes follow (64..191 taken as lengths too)
//   c >= 0xC0       pointer: 14-bit offset (c & 0x3F, next byte), any direction
NameEnd readNameInto(std::span<const uint8_t> message, size_t offset, NameBuffer& out) {
  Reader r(message);
  r.seek(offset);
  // Kept in a local: stores into the bytes could alias a member.
  size_t size = 0;
  char* const dst = out.bytes.data();
  bool jumped = false;
  size_t end = 0;
  for (int step = 0; step < maxNameSteps; ++step) {
    uint8_t c = 0;
    if (!r.u8(c)) return {0, "short name"};
    if (c == 0) {
      out.size = size;
      return {jumped ? end : r.offset(), nullptr, step + 1};
    }
    if (c < 0xC0) {
      std::string_view label;
      if (!r.text(c, label)) return {0, "short label"};
      if (size > 0) dst[size++] = '.';
      // std::copy becomes a call to memmove; GCC would turn a memcpy of a
      // size known to be below 192 into a slow-starting "rep movs".
      std::copy(label.begin(), label.end(), dst + size);
      size += label.size();
      continue;
    }
    uint8_t low = 0;
    if (!r.u8(low)) return {0, "short ptr"};
    if (!jumped) {
      end = r.offset();
      jumped = true;
    }
    r.seek((static_cast<size_t>(c & 0x3F) << 8) | low);
  }
  return {0, "too many hops"};
}

// Where the steps of the name at `offset` begin: past a leading pointer,
// which is one step more.
struct NameStart {
  size_t offset = 0;
  int extra = 0;
};
NameStart startOf(std::span<const uint8_t> message, size_t offset) {
  Reader r(message);
  r.seek(offset);
  uint8_t c = 0, low = 0;
  if (r.u8(c) && c >= 0xC0 && r.u8(low)) return {(static_cast<size_t>(c & 0x3F) << 8) | low, 1};
  return {offset, 0};
}

// Lower-cased names (owners, SRV targets) already decoded in this message.
// In a typical answer the TXT and A owners point at names decoded for an
// earlier record; copying those saves a second walk and lower-casing.
class LoweredNames {
 public:
  // The decoded name that a name starting with a pointer stands for, when
  // it is still within the step limit one step further away.
  const std::string* find(const std::vector<rr>& records, NameStart start) const {
    if (start.extra == 0) return nullptr;
    for (const Entry& e : entries_) {
      if (e.used && e.start == start.offset && e.steps + start.extra <= maxNameSteps) {
        return e.target ? &records[e.record].Target : &records[e.record].Name;
      }
    }
    return nullptr;
  }
  void add(NameStart start, int steps, size_t record, bool target) {
    entries_[next_++ % entries_.size()] = {start.offset, steps - start.extra, record, target, true};
  }

 private:
  struct Entry {
    size_t start = 0;
    int steps = 0;
    size_t record = 0;
    bool target = false;
    bool used = false;
  };
  std::array<Entry, 4> entries_{};
  size_t next_ = 0;
};

// Reads the lower-cased name at `offset` into `out`, or copies it from an
// earlier record; `steps` is 0 when copied.
NameEnd readLowered(std::span<const uint8_t> message, size_t offset, const std::vector<rr>& records,
                    const LoweredNames& names, NameStart start, NameBuffer& buf, std::string& out) {
  if (const std::string* known = names.find(records, start)) {
    copyText(out, *known);
    return {offset + 2, nullptr, 0};
  }
  const NameEnd end = readNameInto(message, offset, buf);
  if (!end.error) out = lowerCase(buf.view());
  return end;
}

// Message layout (all integers big-endian):
//
//   0        2        4        6        8        10       12
//   +--------+--------+--------+--------+--------+--------+
//   |   ID   | flags  |QDCOUNT |ANCOUNT |NSCOUNT |ARCOUNT |  flags bit 15 = QR
//   +--------+--------+--------+--------+--------+--------+
//   questions: name, QTYPE(2), QCLASS(2)             (skipped)
//   records:   name, TYPE(2), CLASS(2), TTL(4), RDLENGTH(2), RDATA
//
//   RDATA  A    4 address bytes
//          PTR  name
//          TXT  (length byte, bytes)*
//          SRV  priority(2) weight(2) port(2) target name
//
// Names inside RDATA are read against the whole message and may reach past
// RDLENGTH; the next record still starts right after RDATA.
struct Decoded {
  NameStart targetStart;
  int targetSteps = 0;  // 0 when no target was read
};
Decoded decodeData(std::span<const uint8_t> message, size_t dataAt, Reader data, size_t dataSize, rr& rec,
                   NameBuffer& name, const std::vector<rr>& records, const LoweredNames& names) {
  Decoded out;
  switch (rec.Type) {
    case typeA:
      if (dataSize == 4) {
        std::array<uint8_t, 4> ip{};
        if (data.copy(ip)) rec.IP = ip;
      }
      break;
    case typePTR:
      if (!readNameInto(message, dataAt, name).error) copyText(rec.PTR, name.view());
      break;
    case typeTXT: {
      // Count first so the list is allocated once.
      Reader counter = data;
      size_t count = 0;
      uint8_t len = 0;
      std::string_view piece;
      while (counter.u8(len) && counter.text(len, piece)) ++count;
      rec.TXT.reserve(count);
      while (data.u8(len) && data.text(len, piece)) copyText(rec.TXT.emplace_back(), piece);
      break;
    }
    case typeSRV:
      if (dataSize > 5) {
        uint16_t port = 0;
        if (data.skip(4) && data.u16(port)) rec.Port = port;
        out.targetStart = startOf(message, dataAt + 6);
        const NameEnd end =
            readLowered(message, dataAt + 6, records, names, out.targetStart, name, rec.Target);
        if (!end.error) out.targetSteps = end.steps;
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

NameResult readName(std::span<const uint8_t> message, size_t offset) {
  NameBuffer name;
  const NameEnd end = readNameInto(message, offset, name);
  if (end.error) return {{}, 0, end.error};
  return {std::string(name.view()), end.next, nullptr};
}

ParseResult parseMessage(std::span<const uint8_t> message) {
  ParseResult out;
  Reader r(message);
  uint16_t id = 0, flags = 0, qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  if (!(r.u16(id) && r.u16(flags) && r.u16(qdcount) && r.u16(ancount) && r.u16(nscount) && r.u16(arcount))) {
    out.error = "short msg";
    return out;
  }
  if (!(flags & 0x8000)) return out;  // a query, such as our own looped back

  NameBuffer name;
  for (uint16_t i = 0; i < qdcount; ++i) {
    const NameEnd end = readNameInto(message, r.offset(), name);
    if (end.error) {
      out.error = end.error;
      return out;
    }
    // QTYPE and QCLASS need not be present; a later read reports the shortfall.
    r.seek(end.next);
    r.skip(4);
  }

  const uint32_t count = uint32_t{ancount} + nscount + arcount;
  // Each record takes at least 11 bytes, so a forged count cannot reserve much.
  const size_t fits = (message.size() - r.offset()) / 11;
  out.records.reserve(std::min<size_t>(count, fits));
  LoweredNames names;
  for (uint32_t i = 0; i < count; ++i) {
    // Default-initialised and moved in: value-initialising an rr in place
    // zero-fills all of it first with a slow-starting "rep stos".
    rr rec;
    const NameStart ownerStart = startOf(message, r.offset());
    const NameEnd end = readLowered(message, r.offset(), out.records, names, ownerStart, name, rec.Name);
    if (end.error) {
      out.error = end.error;
      return out;
    }
    r.seek(end.next);
    uint16_t type = 0, klass = 0, dataSize = 0;
    uint32_t ttl = 0;
    if (!(r.u16(type) && r.u16(klass) && r.u32(ttl) && r.u16(dataSize))) {
      out.error = "short rr";
      return out;
    }
    const size_t dataAt = r.offset();
    Reader data(std::span<const uint8_t>{});
    if (!r.sub(dataSize, data)) {
      out.error = "short rdata";
      return out;
    }
    rec.Type = type;
    const Decoded decoded = decodeData(message, dataAt, data, dataSize, rec, name, out.records, names);
    out.records.push_back(std::move(rec));
    const size_t index = out.records.size() - 1;
    if (end.steps > 0) names.add(ownerStart, end.steps, index, false);
    if (decoded.targetSteps > 0) names.add(decoded.targetStart, decoded.targetSteps, index, true);
  }
  return out;
}

}  // namespace tf
