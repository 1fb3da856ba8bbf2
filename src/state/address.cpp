// Controllers added by address: the text forms a user may type, and the
// remembered-address file's lines.
#include <algorithm>
#include <array>

#include "state/state.h"

namespace tf {

namespace {

// Compared with the raw input before trimming, so surrounding spaces count towards the 256 bytes
// too.
constexpr size_t maxRequestBytes = 256;
// Equals the size of the shortest accepted prefix: a /22 leaves 10 host bits, and 2^10 is 1024.
// Change the two limits together, or ranges and prefixes will allow sweeps of different sizes.
constexpr uint32_t maxRangeAddresses = 1024;
constexpr unsigned shortestPrefix = 22;
constexpr const char* notAnAddress = "not an IPv4 address, address:port, prefix or range";

// A fixed ASCII set that does not depend on the locale. It includes '\r', so lines split at '\n'
// from a CRLF file lose their last byte when trimmed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads the text left to right; every read checks what is left first.
struct Cursor {
  // The unread tail, a view into the caller's text. A failed number() leaves it as it was, but a
  // failed address() may have consumed some parts, so callers give up rather than try another
  // form.
  std::string_view rest;

  bool atEnd() const { return rest.empty(); }

  bool take(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }

  // A decimal number of 1 to `maxDigits` digits without a leading zero
  // ("0" itself allowed): "010" could be read as octal elsewhere.
  std::optional<uint32_t> number(size_t maxDigits) {
    // The whole run of digits is counted before the limit is applied, so "1234" with a limit of 3
    // fails instead of giving 123 and leaving "4" behind.
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0 || n > maxDigits || (n > 1 && rest.front() == '0')) return std::nullopt;
    // Cannot overflow with the limits passed here: the longest is 5 digits, at most 99999.
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + static_cast<uint32_t>(rest[i] - '0');
    rest.remove_prefix(n);
    return value;
  }

  std::optional<uint32_t> address() {
    uint32_t ip = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && !take('.')) return std::nullopt;
      const auto part = number(3);
      if (!part || *part > 255) return std::nullopt;
      ip = ip << 8 | *part;
    }
    return ip;
  }
};

// Both bounds are inclusive.
struct Block {
  uint32_t first;
  uint32_t last;
  const char* reason;
};

// Addresses that are never a controller on the network.
constexpr std::array<Block, 4> refusedBlocks = {{
    {0x00000000, 0x00FFFFFF, "0.0.0.0/8 is not a usable address"},
    {0x7F000000, 0x7FFFFFFF, "127.0.0.0/8 is this computer's loopback, not a controller"},
    {0xE0000000, 0xEFFFFFFF, "224.0.0.0/4 holds multicast groups, not controllers"},
    {0xF0000000, 0xFFFFFFFF, "240.0.0.0/4 is reserved, not a controller address"},
}};

// `form`: the text is not written as an address, a prefix or a range should
// be; otherwise it names addresses that are not taken.
AddressRequest refused(std::string reason, bool form = true) {
  AddressRequest r;
  r.error = std::move(reason);
  r.formError = form;
  return r;
}

}  // namespace

std::string dottedText(uint32_t ip) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string(ip >> shift & 0xFF);
  }
  return out;
}

std::string endpointText(const Endpoint& at) {
  std::string out = dottedText(at.ip);
  if (at.port != 80) out += ":" + std::to_string(at.port);
  return out;
}

std::string_view trimAddressText(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Reads one address, then lets the next character choose the form: ':' a port, '/' a prefix, '-' a
// range, nothing a single address. Each form must use up the whole text. The block checks come
// last, on the final first and last addresses, so they apply to all forms alike.
AddressRequest parseAddressRequest(std::string_view text) {
  if (text.size() > maxRequestBytes) return refused("longer than 256 bytes");
  Cursor in{trimAddressText(text)};
  const auto first = in.address();
  if (!first) return refused(notAnAddress);

  AddressRequest r;
  r.first = r.last = *first;
  if (in.take(':')) {
    const auto port = in.number(5);
    if (!port || *port < 1 || *port > 65535 || !in.atEnd())
      return refused("the port must be from 1 to 65535");
    r.port = static_cast<uint16_t>(*port);
  } else if (in.take('/')) {
    const auto bits = in.number(2);
    if (!bits || *bits < shortestPrefix || *bits > 32 || !in.atEnd())
      return refused("the prefix length must be from 22 to 32");
    // Shifting a 32-bit value by 32 is undefined, so /32 gets its empty mask separately. For /24
    // the mask is 0xFF, for /22 it is 0x3FF.
    const uint32_t hostMask = *bits == 32 ? 0 : 0xFFFFFFFFu >> *bits;
    r.first = *first & ~hostMask;
    r.last = r.first | hostMask;
    // Set for /32 as well, so even a prefix of one address counts as a sweep, which
    // parseAddressFile does not accept.
    r.sweep = true;
  } else if (in.take('-')) {
    const auto last = in.address();
    if (!last || !in.atEnd()) return refused(notAnAddress);
    if (*last < *first) return refused("the range ends before it starts");
    // Both ends belong to the range, so a difference of 1023 is already 1024 addresses; hence >=
    // and not >.
    if (*last - *first >= maxRangeAddresses) return refused("a range holds at most 1024 addresses");
    r.last = *last;
    r.sweep = true;
  } else if (!in.atEnd()) {
    return refused(notAnAddress);
  }

  if (r.first == 0xFFFFFFFF)
    return refused("255.255.255.255 is the broadcast address, not a controller", false);
  for (const Block& b : refusedBlocks) {
    if (r.first <= b.last && r.last >= b.first) return refused(b.reason, false);
  }
  return r;
}

// All or nothing: a single line that is malformed, refused or a sweep rejects the whole file.
// Empty text, or nothing but comments and blank lines, gives an empty list and not nullopt.
std::optional<std::vector<Endpoint>> parseAddressFile(std::string_view text) {
  std::vector<Endpoint> out;
  // Notepad's "UTF-8 with BOM" and Windows PowerShell 5.1 start the file so.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trimAddressText(text.substr(0, end));
    // The last line may lack its '\n'; the text is then emptied, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const AddressRequest r = parseAddressRequest(line);
    if (!r.error.empty() || r.sweep) return std::nullopt;
    const Endpoint at{r.first, r.port};
    // Repeats are skipped before the size check, so a repeated line does not fail a list that is
    // exactly full.
    if (std::find(out.begin(), out.end(), at) != out.end()) continue;
    if (out.size() == maxRemembered) return std::nullopt;
    out.push_back(at);
  }
  return out;
}

std::string addressFileText(std::span<const Endpoint> list) {
  std::string out =
      "# Controllers added by address in Tavorinex Finder, one a line:\n"
      "# A.B.C.D, or A.B.C.D:PORT when the port is not 80.\n";
  for (const Endpoint& at : list) {
    out += endpointText(at);
    out.push_back('\n');
  }
  return out;
}

// Adding an endpoint already present returns the existing entry, even when the list is full. Null
// means that the endpoint is new and there is no room. The pointer refers to an element of
// r.remembered, not to a copy.
Remembered* remember(Record& r, const Endpoint& at) {
  const std::string text = endpointText(at);
  if (Remembered* found = findRemembered(r, text)) return found;
  if (r.remembered.size() >= maxRemembered) return nullptr;
  Remembered& m = r.remembered.emplace_back();
  m.at = at;
  m.text = text;
  // As an mDNS device starts from its instance name, this one starts from
  // its address; its own info document fills in the rest.
  Device& d = m.device;
  d.ID = text;
  d.Instance = text;
  d.Name = text;
  d.Service = "wled";
  d.IP = dottedText(at.ip);
  d.Port = at.port;
  return &m;
}

Remembered* findRemembered(Record& r, std::string_view text) {
  for (auto& m : r.remembered) {
    if (m.text == text) return &m;
  }
  return nullptr;
}

// Returns false when no entry has this text, leaving the list untouched.
bool forgetRemembered(Record& r, std::string_view text) {
  const auto it = std::find_if(r.remembered.begin(), r.remembered.end(),
                               [&](const Remembered& m) { return m.text == text; });
  if (it == r.remembered.end()) return false;
  r.remembered.erase(it);
  return true;
}

std::string addressListJson(const Record& r) {
  std::string out = "{\"addresses\":[";
  for (size_t i = 0; i < r.remembered.size(); ++i) {
    const Remembered& m = r.remembered[i];
    if (i > 0) out.push_back(',');
    out += "{\"address\":";
    appendJsonString(out, m.text);
    out += ",\"lastAnswer\":" + std::to_string(m.lastAnswer) + "}";
  }
  out += "],\"sweeping\":";
  out += r.sweeping ? "true" : "false";
  out += "}\n";
  return out;
}

}  // namespace tf
