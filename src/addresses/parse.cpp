// Controllers added by address: the text forms a user may type, and the
// remembered-address file's lines.
#include <algorithm>
#include <array>

#include "addresses/addresses.h"

namespace tf {

namespace {

// Turns text into IPv4 addresses held as 32-bit numbers and refuses what it cannot accept with a
// worded reason. parseAddressRequest trims the text, reads one address through a Cursor, then lets
// the next character choose between port, prefix and range. parseAddressFile runs each line
// through that same parser, so a file line obeys the rules of a typed one, and addressFileText
// writes the list back. Nothing here keeps state between calls.
constexpr size_t maxRequestBytes = 256;
constexpr uint32_t maxRangeAddresses = 1024;
// A /22 leaves 10 host bits, 1024 addresses, so prefixes and ranges share the same upper limit.
constexpr unsigned shortestPrefix = 22;
constexpr const char* notAnAddress = "not an IPv4 address, address:port, prefix or range";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads the text left to right; every read checks what is left first.
struct Cursor {
  std::string_view rest;

  bool atEnd() const { return rest.empty(); }

  // Consumes the character only on a match, so callers can try ':' then '/' then '-' on the same
  // text.
  bool take(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }

  // A decimal number of 1 to `maxDigits` digits without a leading zero
  // ("0" itself allowed): "010" could be read as octal elsewhere.
  std::optional<uint32_t> number(size_t maxDigits) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // The digit limit is checked before any arithmetic: with the 5 digits used at most here, 99999
    // cannot overflow the value.
    if (n == 0 || n > maxDigits || (n > 1 && rest.front() == '0')) return std::nullopt;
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

// `form`: the text is not written as an address, a prefix or a range should
// be; otherwise it names addresses that are not taken.
AddressRequest refused(std::string reason, bool form = true) {
  AddressRequest r;
  r.error = std::move(reason);
  r.formError = form;
  return r;
}

}  // namespace

std::string_view trimAddressText(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

AddressRequest parseAddressRequest(std::string_view text) {
  if (text.size() > maxRequestBytes)
    return refused("longer than " + std::to_string(maxRequestBytes) + " bytes");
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
      return refused("the prefix length must be from " + std::to_string(shortestPrefix) + " to 32");
    const uint32_t hostMask = *bits == 32 ? 0 : 0xFFFFFFFFu >> *bits;
    r.first = *first & ~hostMask;
    r.last = r.first | hostMask;
    r.sweep = true;
  } else if (in.take('-')) {
    const auto last = in.address();
    if (!last || !in.atEnd()) return refused(notAnAddress);
    if (*last < *first) return refused("the range ends before it starts");
    // The difference is one less than the count, hence >=. The order check above keeps this
    // unsigned subtraction from wrapping.
    if (*last - *first >= maxRangeAddresses)
      return refused("a range holds at most " + std::to_string(maxRangeAddresses) + " addresses");
    r.last = *last;
    r.sweep = true;
  } else if (!in.atEnd()) {
    return refused(notAnAddress);
  }

  if (r.first == 0xFFFFFFFF)
    return refused("255.255.255.255 is the broadcast address, not a controller", false);
  if (const char* reason = refusedBlockReason(r.first, r.last)) return refused(reason, false);
  return r;
}

std::optional<std::vector<Endpoint>> parseAddressFile(std::string_view text) {
  std::vector<Endpoint> out;
  // Notepad's "UTF-8 with BOM" and Windows PowerShell 5.1 start the file so.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trimAddressText(text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read again
    // forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const AddressRequest r = parseAddressRequest(line);
    // One bad line rejects the whole file, and readAddressFile then tries to move it aside. Even a
    // /32 counts as a sweep and is refused.
    if (!r.error.empty() || r.sweep) return std::nullopt;
    const Endpoint at{r.first, r.port};
    // Checked before the size limit, so a repeated line in a full list does no harm.
    if (std::find(out.begin(), out.end(), at) != out.end()) continue;
    if (out.size() == maxRemembered) return std::nullopt;
    out.push_back(at);
  }
  return out;
}

std::optional<uint32_t> parseDottedAddress(std::string_view text) {
  Cursor in{text};
  const auto ip = in.address();
  if (!ip || !in.atEnd()) return std::nullopt;
  return ip;
}

bool privateAddress(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1u) || (ip >> 16) == (192u << 8 | 168u) ||
         (ip >> 16) == (169u << 8 | 254u);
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

}  // namespace tf
