// DNS message codec for multicast DNS: builds queries, parses responses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// One resource record; every text is a copy, nothing points into the message.
struct rr {
  std::string Name;  // owner name, lower-cased, no trailing dot
  uint16_t Type = 0;
  std::string PTR;                           // type 12: target in its received case
  std::string Target;                        // type 33: target host, lower-cased
  uint16_t Port = 0;                         // type 33
  std::optional<std::array<uint8_t, 4>> IP;  // type 1 with exactly 4 bytes of data
  std::vector<std::string> TXT;              // type 16: the strings in order
};

inline constexpr uint16_t typeA = 1;
inline constexpr uint16_t typePTR = 12;
inline constexpr uint16_t typeTXT = 16;
inline constexpr uint16_t typeSRV = 33;
inline constexpr uint16_t typeANY = 255;

// Appends the wire form of `name` (one trailing dot dropped, empty labels
// skipped, no case change, no length limits) and returns the buffer.
std::vector<uint8_t>& encodeName(std::vector<uint8_t>& buffer, std::string_view name);

// A query with one question of type `qtype` per name, each asking for a
// unicast reply (class IN with the top bit set).
std::vector<uint8_t> buildQuery(std::span<const std::string> names, uint16_t qtype);

// Why a name or a message could not be read.
enum class ParseError : uint8_t {
  none,
  shortMsg,
  shortRR,
  shortRData,
  shortName,
  shortLabel,
  shortPtr,
  tooManyHops
};
// The fixed text of each error ("short msg", "short rr", "short rdata",
// "short name", "short label", "short ptr", "too many hops"); empty for none.
std::string_view errorText(ParseError error);

struct NameResult {
  std::string name;                     // labels joined by '.', received case; empty on error
  size_t next = 0;                      // offset after the name as written at `offset`; 0 on error
  ParseError error = ParseError::none;  // shortName, shortLabel, shortPtr or tooManyHops
};
// Reads a possibly compressed name at `offset`; at most 64 labels and pointers.
NameResult readName(std::span<const uint8_t> message, size_t offset);

struct ParseResult {
  std::vector<rr> records;              // the records decoded before any fault
  ParseError error = ParseError::none;  // shortMsg, shortRR, shortRData, or a readName error
};
// Decodes a response; a query (QR bit clear) gives no records and no error.
ParseResult parseMessage(std::span<const uint8_t> message);

}  // namespace tf
