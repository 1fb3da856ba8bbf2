// The simulator's own small DNS code: query reading and response writing,
// written apart from the finder's codec so that a fault in one cannot hide
// behind the same fault in the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

inline constexpr uint16_t kA = 1, kPTR = 12, kTXT = 16, kSRV = 33, kANY = 255;

struct Question {
  std::string name;  // as received, labels joined by '.'
  uint16_t type = 0;
  uint16_t klass = 0;  // top bit: unicast response requested
};

struct Query {
  uint16_t id = 0;
  std::vector<Question> questions;
};

// Reads the header and the questions of a query; none for a response or a
// malformed message.
std::optional<Query> readQuery(std::span<const uint8_t> message);

// ASCII lower-casing, enough to compare names.
std::string lower(std::string_view s);

// A response under construction. Names are compressed against earlier ones.
class Writer {
 public:
  Writer(uint16_t id, uint16_t flags);
  void question(const Question& q);
  // Record sections must be written in order: answers, then additionals.
  void ptr(const std::string& owner, uint16_t klass, uint32_t ttl, const std::string& target);
  void srv(const std::string& owner, uint16_t klass, uint32_t ttl, uint16_t port, const std::string& target);
  void txt(const std::string& owner, uint16_t klass, uint32_t ttl, const std::vector<std::string>& strings);
  void a(const std::string& owner, uint16_t klass, uint32_t ttl, const std::array<uint8_t, 4>& ip);
  void startAdditional() { additional_ = true; }
  std::vector<uint8_t> finish() { return std::move(buf_); }

 private:
  void u16(uint16_t v);
  void u32(uint32_t v);
  void name(std::string_view n);
  size_t header(const std::string& owner, uint16_t type, uint16_t klass, uint32_t ttl);
  void endRecord(size_t lengthAt);
  void count(size_t at);

  std::vector<uint8_t> buf_;
  std::vector<std::pair<std::string, uint16_t>> names_;
  bool additional_ = false;
};

}  // namespace sim
