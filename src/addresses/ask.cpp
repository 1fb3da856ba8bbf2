// Controllers added by address: asking them for their info document and
// storing what they say in their remembered entries.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "addresses/addresses.h"

namespace tf {

std::string_view serviceOfVersion(std::string_view version) {
  size_t digits = 0;
  while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9') ++digits;
  std::string_view number = version.substr(0, digits);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  const bool two = number.size() > 1 || (number.size() == 1 && number.front() >= '2');
  return two ? "tavorinex" : "wled";
}

bool storeAddressInfo(Remembered& m, const infoReply& reply, int64_t answeredAt,
                      Clock::time_point fetchedAt) {
  Device& d = m.device;
  storeInfo(d, reply, fetchedAt, answeredAt);
  d.Instance = reply.Name.empty() ? m.text : reply.Name;
  d.Service = std::string(serviceOfVersion(d.Version));
  d.Online = true;
  d.LastSeen = answeredAt;
  m.lastAnswer = answeredAt;
  return true;  // the time seen moves on
}

bool controllerDocument(const infoReply& reply) {
  if (reply.Status < 200 || reply.Status > 299) return false;
  return !reply.Ver.empty() || reply.LEDs.Counted;
}

bool markUnanswered(Remembered& m) {
  if (!m.device.Online) return false;
  m.device.Online = false;
  return m.lastAnswer != 0;  // listed only once it has answered
}

namespace {

// The addresses asked in one batch and which of them answered.
struct Round {
  std::vector<Endpoint> targets;
  std::vector<char> answered;
  bool rememberAnswering = false;
  // Answers of addresses not remembered yet, with their times: remembered
  // once the batch has ended, in address order rather than the order of
  // arrival.
  std::vector<std::optional<std::pair<infoReply, int64_t>>> found;
  size_t added = 0;
};

// Appends one query per address of `round`; each answer of a remembered
// address is stored at once.
void addQueries(State& st, const std::shared_ptr<Round>& round, std::vector<infoQuery>& queries) {
  round->answered.assign(round->targets.size(), 0);
  round->found.resize(round->targets.size());
  for (size_t i = 0; i < round->targets.size(); ++i) {
    const Endpoint at = round->targets[i];
    queries.push_back({infoURL(dottedText(at.ip), at.port), [&st, round, at, i](const infoReply& reply) {
                         round->answered[i] = 1;
                         const int64_t answeredAt = nowMillis();
                         bool known = false;
                         st.change([&](Record& r) {
                           Remembered* m = findRemembered(r, endpointText(at));
                           known = m != nullptr;
                           return known && storeAddressInfo(*m, reply, answeredAt, Clock::now());
                         });
                         if (!known && round->rememberAnswering && controllerDocument(reply))
                           round->found[i].emplace(reply, answeredAt);
                       }});
  }
}

// Once the batch has ended: the addresses that answered and are to be
// remembered are, while there is room; the remembered ones that did not
// answer go offline.
void finishRound(State& st, Round& round) {
  st.change([&](Record& r) {
    bool shown = false;
    for (size_t i = 0; i < round.targets.size(); ++i) {
      if (round.found[i]) {
        const size_t before = addressBook(r).remembered.size();
        Remembered* m = remember(r, round.targets[i]);
        if (m == nullptr) continue;  // full
        if (addressBook(r).remembered.size() > before) ++round.added;
        shown = storeAddressInfo(*m, round.found[i]->first, round.found[i]->second, Clock::now()) || shown;
      } else if (!round.answered[i]) {
        if (Remembered* m = findRemembered(r, endpointText(round.targets[i])))
          shown = markUnanswered(*m) || shown;
      }
    }
    return shown;
  });
}

}  // namespace

size_t askAddresses(State& st, std::span<const Endpoint> targets, bool rememberAnswering) {
  size_t added = 0;
  for (size_t start = 0; start < targets.size(); start += addressesInFlight) {
    const auto part = targets.subspan(start, std::min(addressesInFlight, targets.size() - start));
    auto round = std::make_shared<Round>();
    round->targets.assign(part.begin(), part.end());
    round->rememberAnswering = rememberAnswering;
    std::vector<infoQuery> queries;
    addQueries(st, round, queries);
    fetchInfoDocuments(queries);
    finishRound(st, *round);
    added += round->added;
  }
  return added;
}

std::function<void()> startAddressRound(State& st, std::vector<infoQuery>& queries) {
  auto round = std::make_shared<Round>();
  st.read([&](const Record& r) {
    const AddressBook* book = findAddressBook(r);
    if (book == nullptr) return 0;
    round->targets.reserve(book->remembered.size());
    for (const auto& m : book->remembered) round->targets.push_back(m.at);
    return 0;
  });
  addQueries(st, round, queries);
  return [&st, round] { finishRound(st, *round); };
}

}  // namespace tf
