// The info document decoder: Boost.JSON's push parser with a handler that
// keeps only the used members and skips everything else unstored.
#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <optional>

#include "info/info.h"
#include "text/text.h"

namespace tf {
namespace {

namespace json = boost::json;

// Kept text of one reply, all used members together, as stored: a reply over
// it is unusable. Real controllers send a few dozen bytes per member; the
// page multiplies every kept byte by each poll, so one hostile server
// announced many times must not be able to bloat it.
constexpr size_t maxText = 4096;
// Only protects the stack (the parser recurses once per level); real
// documents nest a handful of levels.
constexpr size_t maxDepth = 1000;
// The longest key that can still fold to a used member name.
constexpr size_t maxKey = 32;

// The text members first (their order is that of `held` below), then the
// rest. From `bssid` on, members are optional: a wrongly typed value makes
// only that member absent.
enum class Member : uint8_t {
  none,
  name,
  ver,
  mac,
  product,
  brand,
  bssid,
  arch,
  release,
  leds,
  count,
  wifi,
  fs,
  signal,
  rssi,
  channel,
  uptime,
  freeheap,
  vid,
  live,
  fsUsed,
  fsTotal,
};

bool isText(Member m) { return m >= Member::name && m <= Member::release; }
bool isOptional(Member m) { return m >= Member::bssid && m != Member::leds && m != Member::count; }
constexpr size_t textSlots = static_cast<size_t>(Member::release) - static_cast<size_t>(Member::name) + 1;

struct Name {
  std::string_view text;
  Member member;
};
constexpr std::array<Name, 14> topNames{{{"name", Member::name},
                                         {"ver", Member::ver},
                                         {"mac", Member::mac},
                                         {"product", Member::product},
                                         {"brand", Member::brand},
                                         {"leds", Member::leds},
                                         {"wifi", Member::wifi},
                                         {"fs", Member::fs},
                                         {"uptime", Member::uptime},
                                         {"freeheap", Member::freeheap},
                                         {"arch", Member::arch},
                                         {"release", Member::release},
                                         {"vid", Member::vid},
                                         {"live", Member::live}}};
constexpr std::array<Name, 1> ledsNames{{{"count", Member::count}}};
constexpr std::array<Name, 4> wifiNames{{{"signal", Member::signal},
                                         {"rssi", Member::rssi},
                                         {"channel", Member::channel},
                                         {"bssid", Member::bssid}}};
constexpr std::array<Name, 2> fsNames{{{"u", Member::fsUsed}, {"t", Member::fsTotal}}};

// An exact match first, otherwise one under simple case folding.
template <size_t N>
Member matchKey(std::string_view key, const std::array<Name, N>& names) {
  for (const auto& n : names) {
    if (key == n.text) return n.member;
  }
  std::string folded;
  while (!key.empty()) {
    const Rune r = decodeRune(key);
    appendRune(folded, foldRune(r.value));
    key.remove_prefix(r.size);
  }
  for (const auto& n : names) {
    if (folded == n.text) return n.member;
  }
  return Member::none;
}

// The key's member in the object that is the value of `object` (none: the
// document itself).
Member matchIn(Member object, std::string_view key) {
  switch (object) {
    case Member::none:
      return matchKey(key, topNames);
    case Member::leds:
      return matchKey(key, ledsNames);
    case Member::wifi:
      return matchKey(key, wifiNames);
    default:
      return matchKey(key, fsNames);
  }
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string validUTF8(std::string&& raw) {
  std::string_view rest = raw;
  for (Rune r = decodeRune(rest); r.valid; r = decodeRune(rest)) rest.remove_prefix(r.size);
  if (rest.empty()) return std::move(raw);
  std::string out(std::string_view(raw).substr(0, raw.size() - rest.size()));
  while (!rest.empty()) {
    const Rune r = decodeRune(rest);
    if (r.valid) {
      out.append(rest.substr(0, r.size));
    } else {
      appendRune(out, 0xFFFD);
    }
    rest.remove_prefix(r.size);
  }
  return out;
}

struct Handler {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  infoReply reply;
  size_t depth = 0;                      // open objects and arrays
  Member inObject = Member::none;        // the used member whose object is open at depth 2
  Member pending = Member::none;         // the used member whose value comes next
  std::string key;                       // the key being read, up to maxKey + 1 bytes
  std::string text;                      // raw bytes of the string value being kept
  std::array<size_t, textSlots> held{};  // body bytes behind each kept text member
  size_t heldTotal = 0;
  bool complete = false;

  // Ends the parse; `complete` tells whether that is success.
  static bool stop(json::error_code& ec) {
    ec = json::error::extra_data;
    return false;
  }
  bool fail(json::error_code& ec) { return stop(ec); }
  bool finishTop(json::error_code& ec) {
    complete = true;
    return stop(ec);
  }
  bool readingKeys() const { return depth == 1 || (depth == 2 && inObject != Member::none); }

  static size_t slotOf(Member m) { return static_cast<size_t>(m) - static_cast<size_t>(Member::name); }
  std::optional<std::string>* optionalText(Member m) {
    auto& f = reply.Fleet;
    return m == Member::bssid     ? &f.BSSID
           : m == Member::arch    ? &f.Arch
           : m == Member::release ? &f.Release
                                  : nullptr;
  }
  std::optional<int64_t>* number(Member m) {
    auto& f = reply.Fleet;
    switch (m) {
      case Member::signal:
        return &f.Signal;
      case Member::rssi:
        return &f.RSSI;
      case Member::channel:
        return &f.Channel;
      case Member::uptime:
        return &f.Uptime;
      case Member::freeheap:
        return &f.FreeHeap;
      case Member::vid:
        return &f.Build;
      case Member::fsUsed:
        return &f.FSUsed;
      case Member::fsTotal:
        return &f.FSTotal;
      default:
        return nullptr;
    }
  }
  // An optional member read as absent, its text no longer counted; for an
  // object member, everything in it.
  void clear(Member m) {
    if (auto* t = optionalText(m)) {
      heldTotal -= held[slotOf(m)];
      held[slotOf(m)] = 0;
      t->reset();
    } else if (auto* n = number(m)) {
      n->reset();
    } else if (m == Member::live) {
      reply.Fleet.Live.reset();
    } else if (m == Member::wifi) {
      for (Member in : {Member::signal, Member::rssi, Member::channel, Member::bssid}) clear(in);
    } else if (m == Member::fs) {
      clear(Member::fsUsed);
      clear(Member::fsTotal);
    }
  }
  // The pending member's value is of a type it cannot have: an optional
  // member is then absent, any other makes the reply unusable.
  bool wrongType(json::error_code& ec) {
    if (!isOptional(pending)) return fail(ec);
    clear(pending);
    pending = Member::none;
    return true;
  }
  // A value other than a string, an object or null begins.
  bool scalar(json::error_code& ec) {
    if (depth == 0) return fail(ec);
    if (pending != Member::none) return wrongType(ec);
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth == 1 && (pending == Member::leds || pending == Member::wifi || pending == Member::fs)) {
      // A later object of the same name replaces the earlier one's optional members.
      if (pending != Member::leds) clear(pending);
      inObject = pending;
    } else if (pending != Member::none && !wrongType(ec)) {
      return false;
    }
    pending = Member::none;
    ++depth;
    return true;
  }
  bool on_object_end(size_t, json::error_code& ec) {
    --depth;
    if (depth == 1) inObject = Member::none;
    if (depth == 0) return finishTop(ec);
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (!scalar(ec)) return false;
    ++depth;
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    --depth;
    return true;
  }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (readingKeys() && key.size() <= maxKey)
      key.append(s.data(), std::min(s.size(), maxKey + 1 - key.size()));
    return true;
  }
  bool on_key(json::string_view s, size_t n, json::error_code& ec) {
    on_key_part(s, n, ec);
    if (readingKeys()) pending = key.size() > maxKey ? Member::none : matchIn(inObject, key);
    key.clear();
    return true;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code& ec) {
    if (depth == 0) return fail(ec);
    if (pending == Member::none) return true;
    if (!isText(pending)) return wrongType(ec);
    // The value replaces the member's earlier one, which still counts until then.
    if (heldTotal + text.size() + s.size() > maxText + held[slotOf(pending)]) return fail(ec);
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (pending == Member::none) return true;
    const size_t slot = slotOf(pending);
    std::string value = validUTF8(std::move(text));
    text = std::string();
    // Replacing invalid bytes can make the stored text longer than the raw one.
    if (heldTotal - held[slot] + value.size() > maxText) return fail(ec);
    heldTotal = heldTotal - held[slot] + value.size();
    held[slot] = value.size();
    switch (pending) {
      case Member::name:
        reply.Name = std::move(value);
        break;
      case Member::ver:
        reply.Ver = std::move(value);
        break;
      case Member::mac:
        reply.MAC = std::move(value);
        break;
      case Member::product:
        reply.Product = std::move(value);
        break;
      case Member::brand:
        reply.Brand = std::move(value);
        break;
      default:
        *optionalText(pending) = std::move(value);
        break;
    }
    pending = Member::none;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code& ec) {
    if (depth == 0) return fail(ec);
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) {
    if (pending == Member::count) {
      reply.LEDs.Count = i;
      reply.LEDs.Counted = true;
      pending = Member::none;
      return true;
    }
    if (auto* n = number(pending)) {
      // Only the RSSI is below zero; a Wi-Fi quality is a percentage.
      const bool fits = pending == Member::rssi || (i >= 0 && (pending != Member::signal || i <= 100));
      if (!fits) return wrongType(ec);
      *n = i;
      pending = Member::none;
      return true;
    }
    return scalar(ec);
  }
  // Integers above the signed range and numbers with a fraction or exponent.
  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool b, json::error_code& ec) {
    if (pending == Member::live) {
      reply.Fleet.Live = b;
      pending = Member::none;
      return true;
    }
    return scalar(ec);
  }
  bool on_null(json::error_code& ec) {
    if (depth == 0) return finishTop(ec);  // null reads as an object without members
    clear(pending);                        // a null member counts as missing
    pending = Member::none;
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// A fixed buffer between the filter and the parser.
struct Chunk {
  static constexpr size_t capacity = 4096;
  std::array<char, capacity + 64> bytes{};  // room for what one put() can add
  size_t size = 0;
  void push(char c) { bytes[size++] = c; }
  void append(std::string_view s) {
    std::copy(s.begin(), s.end(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    size += s.size();
  }
  bool full() const { return size >= capacity; }
};
// Boost.JSON rejects \u escapes of unpaired UTF-16 surrogates; this rewrites
// each to \ufffd (the same length) before the parser sees it. Outside strings
// a backslash is an error either way, so only string and escape state matter.
struct SurrogateFilter {
  enum class At : uint8_t { outside, inside, backslash, hex, afterHigh };
  At at = At::outside;
  std::array<char, 12> held{};  // escape bytes not yet passed on
  size_t nheld = 0;
  size_t digits = 0;
  bool high = false;  // held[0..6) is a high-surrogate escape

  static constexpr std::string_view replacement = "\\ufffd";

  template <class Out>
  void flush(Out& out) {
    out.append(std::string_view(held.data(), nheld));
    nheld = 0;
  }

  // Replaces the held high surrogate and runs its held follower again.
  template <class Out>
  void breakHigh(Out& out) {
    std::array<char, 6> tail{};
    const size_t ntail = nheld - 6;
    std::copy_n(held.begin() + 6, ntail, tail.begin());
    out.append(replacement);
    nheld = 0;
    high = false;
    at = At::inside;
    for (size_t i = 0; i < ntail; ++i) put(tail[i], out);
  }

  // Copies bytes that need no attention in one go; returns how many.
  size_t copyPlain(std::string_view in, Chunk& out) {
    if (at != At::outside && at != At::inside) return 0;
    const size_t limit = std::min(in.size(), Chunk::capacity - out.size);
    size_t n = 0;
    while (n < limit && in[n] != '"' && in[n] != '\\') ++n;
    out.append(in.substr(0, n));
    return n;
  }

  template <class Out>
  void put(char c, Out& out) {
    switch (at) {
      case At::outside:
        out.push(c);
        if (c == '"') at = At::inside;
        return;
      case At::inside:
        if (c == '\\') {
          held[nheld++] = c;
          at = At::backslash;
        } else {
          out.push(c);
          if (c == '"') at = At::outside;
        }
        return;
      case At::afterHigh:
        if (c == '\\') {
          held[nheld++] = c;
          at = At::backslash;
          return;
        }
        breakHigh(out);
        put(c, out);
        return;
      case At::backslash:
        if (c == 'u') {
          held[nheld++] = c;
          digits = 0;
          at = At::hex;
          return;
        }
        if (high) {
          breakHigh(out);
          put(c, out);
          return;
        }
        flush(out);
        out.push(c);
        at = At::inside;
        return;
      case At::hex:
        break;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // Not an escape the parser accepts; it fails on it.
      high = false;
      flush(out);
      out.push(c);
      at = At::inside;
      return;
    }
    held[nheld++] = c;
    if (++digits < 4) return;
    unsigned value = 0;
    for (size_t i = nheld - 4; i < nheld; ++i) {
      const char h = held[i];
      value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    const bool isHigh = value >= 0xD800 && value <= 0xDBFF;
    const bool isLow = value >= 0xDC00 && value <= 0xDFFF;
    at = At::inside;
    if (high) {
      if (isLow) {
        high = false;
        flush(out);
      } else {
        breakHigh(out);
      }
    } else if (isHigh) {
      high = true;
      at = At::afterHigh;
    } else if (isLow) {
      nheld = 0;
      out.append(replacement);
    } else {
      flush(out);
    }
  }
};

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD in kept strings
  opt.max_depth = maxDepth;
  return opt;
}

}  // namespace

struct InfoParser {
  json::basic_parser<Handler> parser{parseOptions()};
  SurrogateFilter filter;
  DecodeStatus status = DecodeStatus::more;
};

InfoDecoder::InfoDecoder() = default;
InfoDecoder::~InfoDecoder() = default;
InfoDecoder::InfoDecoder(InfoDecoder&&) noexcept = default;
InfoDecoder& InfoDecoder::operator=(InfoDecoder&&) noexcept = default;

DecodeStatus feedInfo(InfoDecoder& decoder, std::string_view piece) {
  if (!decoder.parser) decoder.parser = std::make_unique<InfoParser>();
  InfoParser& p = *decoder.parser;
  Chunk chunk;
  size_t i = 0;
  while (p.status == DecodeStatus::more && i < piece.size()) {
    chunk.size = 0;
    while (i < piece.size() && !chunk.full()) {
      i += p.filter.copyPlain(piece.substr(i), chunk);
      if (i < piece.size() && !chunk.full()) p.filter.put(piece[i++], chunk);
    }
    json::error_code ec;
    p.parser.write_some(true, chunk.bytes.data(), chunk.size, ec);
    if (ec) p.status = p.parser.handler().complete ? DecodeStatus::done : DecodeStatus::failed;
  }
  return p.status;
}

std::optional<infoReply> infoResult(const InfoDecoder& decoder) {
  if (!decoder.parser || decoder.parser->status != DecodeStatus::done) return std::nullopt;
  return decoder.parser->parser.handler().reply;
}

std::optional<infoReply> decodeInfo(std::string_view body) {
  InfoDecoder decoder;
  feedInfo(decoder, body);
  return infoResult(decoder);
}

}  // namespace tf
