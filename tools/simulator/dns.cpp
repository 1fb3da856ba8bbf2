/*
 * Reads DNS queries and builds DNS messages in wire form. readQuery walks the header and questions
 * with a bounds-checked reader and gives no result if any part does not fit. Writer starts from an
 * empty header, and each question or record raises its section's count there and appends its
 * bytes. Its names share one table of earlier positions, so repeated endings shrink to pointers.
 * The bytes go out in call order, so questions must be written first, then answers, then
 * additional records.
 */
#include "dns.h"

namespace sim {

namespace {

// Bounds-checked reads over one message.
struct Reader {
  // A view, not a copy: the message must outlive the reader.
  std::span<const uint8_t> m;
  bool u16(size_t at, uint16_t& v) const {
    if (at + 2 > m.size()) return false;
    v = static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
    return true;
  }
  // Reads a name at `at`; `next` is the offset after it as written there.
  bool name(size_t at, std::string& out, size_t& next) const {
    out.clear();
    bool jumped = false;
    // A pointer can lead back to itself, so the steps, labels and pointers alike, are capped;
    // without the cap such a name would never end.
    for (int hops = 0; hops < 128; ++hops) {
      if (at >= m.size()) return false;
      const uint8_t c = m[at];
      if (c == 0) {
        if (!jumped) next = at + 1;
        return true;
      }
      if ((c & 0xC0) == 0xC0) {
        if (at + 1 >= m.size()) return false;
        // The caller goes on after the first pointer, which takes two bytes, wherever it leads;
        // later jumps leave `next` alone.
        if (!jumped) next = at + 2;
        jumped = true;
        // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12,
        // just after the header. The next round checks it against the size.
        at = static_cast<size_t>((c & 0x3F) << 8 | m[at + 1]);
        continue;
      }
      // Length bytes from 64 to 191 are neither a label nor a pointer.
      if (c > 63 || at + 1 + c > m.size()) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(m.data() + at + 1), c);
      at += 1 + c;
    }
    return false;
  }
};

}  // namespace

// DNS names compare without regard to the case of ASCII letters; other bytes, such as those of
// UTF-8, stay unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Query> readQuery(std::span<const uint8_t> message) {
  Reader r{message};
  uint16_t id = 0, flags = 0, qd = 0;
  if (!r.u16(0, id) || !r.u16(2, flags) || !r.u16(4, qd)) return std::nullopt;
  // The top flag bit marks a response, which is not a query to answer.
  if ((flags & 0x8000) != 0 || message.size() < 12) return std::nullopt;
  Query q;
  q.id = id;
  size_t at = 12;
  // The count comes from the sender: if it promises more questions than the message holds, a read
  // fails and the whole query is dropped. Records after the questions are not read.
  for (uint16_t i = 0; i < qd; ++i) {
    Question question;
    size_t next = 0;
    if (!r.name(at, question.name, next)) return std::nullopt;
    if (!r.u16(next, question.type) || !r.u16(next + 2, question.klass)) return std::nullopt;
    at = next + 4;
    q.questions.push_back(std::move(question));
  }
  return q;
}

Writer::Writer(uint16_t id, uint16_t flags) {
  buf_.resize(12, 0);
  buf_[0] = static_cast<uint8_t>(id >> 8);
  buf_[1] = static_cast<uint8_t>(id);
  buf_[2] = static_cast<uint8_t>(flags >> 8);
  buf_[3] = static_cast<uint8_t>(flags);
}

void Writer::u16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  u16(static_cast<uint16_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}

void Writer::count(size_t at) {
  // Both bytes are read and written back, so the carry works: 00 FF becomes 01 00.
  const uint16_t n = static_cast<uint16_t>(buf_[at] << 8 | buf_[at + 1]) + 1;
  buf_[at] = static_cast<uint8_t>(n >> 8);
  buf_[at + 1] = static_cast<uint8_t>(n);
}

// Writes `n` with a pointer to the longest suffix written before.
void Writer::name(std::string_view n) {
  // Each round looks up what is left of the name, and writes one label if it is new. After the
  // header, "a.local" stores "a.local" at 12 and "local" at 14; "b.local" then writes its own
  // label and the pointer C0 0E.
  while (!n.empty()) {
    const std::string key = lower(n);
    for (const auto& [known, offset] : names_) {
      if (known == key) {
        u16(static_cast<uint16_t>(0xC000 | offset));
        return;
      }
    }
    // A pointer has 14 bits for the offset, so endings beyond that reach are not stored and get
    // written out again.
    if (buf_.size() < 0x3FFF) names_.emplace_back(key, static_cast<uint16_t>(buf_.size()));
    const size_t dot = n.find('.');
    const std::string_view label = n.substr(0, dot);
    buf_.push_back(static_cast<uint8_t>(label.size()));
    buf_.insert(buf_.end(), label.begin(), label.end());
    n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
  }
  buf_.push_back(0);
}

void Writer::question(const Question& q) {
  count(4);
  name(q.name);
  u16(q.type);
  u16(q.klass);
}

// Writes everything before the record's data and leaves two zero bytes for its length. The
// returned offset must go to endRecord once the data is written, as a compressed name's size is
// not known earlier.
size_t Writer::header(const std::string& owner, uint16_t type, uint16_t klass, uint32_t ttl) {
  count(additional_ ? 10 : 6);
  name(owner);
  u16(type);
  u16(klass);
  u32(ttl);
  const size_t lengthAt = buf_.size();
  u16(0);
  return lengthAt;
}

void Writer::endRecord(size_t lengthAt) {
  // The 2 leaves out the length field itself: an A record's four address bytes give 4.
  const size_t len = buf_.size() - lengthAt - 2;
  buf_[lengthAt] = static_cast<uint8_t>(len >> 8);
  buf_[lengthAt + 1] = static_cast<uint8_t>(len);
}

void Writer::ptr(const std::string& owner, uint16_t klass, uint32_t ttl, const std::string& target) {
  const size_t at = header(owner, kPTR, klass, ttl);
  name(target);
  endRecord(at);
}

void Writer::srv(const std::string& owner, uint16_t klass, uint32_t ttl, uint16_t port,
                 const std::string& target) {
  const size_t at = header(owner, kSRV, klass, ttl);
  u16(0);  // priority
  u16(0);  // weight
  u16(port);
  name(target);
  endRecord(at);
}

void Writer::txt(const std::string& owner, uint16_t klass, uint32_t ttl,
                 const std::vector<std::string>& strings) {
  const size_t at = header(owner, kTXT, klass, ttl);
  // An empty TXT record holds one empty string on the wire.
  if (strings.empty()) buf_.push_back(0);
  for (const auto& s : strings) {
    // One byte holds the length, so a string of 300 bytes is cut to 255.
    const size_t n = s.size() > 255 ? 255 : s.size();
    buf_.push_back(static_cast<uint8_t>(n));
    buf_.insert(buf_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  endRecord(at);
}

void Writer::a(const std::string& owner, uint16_t klass, uint32_t ttl, const std::array<uint8_t, 4>& ip) {
  const size_t at = header(owner, kA, klass, ttl);
  buf_.insert(buf_.end(), ip.begin(), ip.end());
  endRecord(at);
}

}  // namespace sim
