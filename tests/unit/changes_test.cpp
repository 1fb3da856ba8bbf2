// "/api/devices?since=<tag>": what changed since a list the page holds.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "devices.h"
#include "replies.h"

namespace tf {
namespace {

namespace json = boost::json;
using test::bodyOf;
using test::headerOf;

using test::get;

// The tag as a query value: its quotes percent-encoded.
std::string sinceQuery(const std::string& tag) {
  // Only the quotes are encoded, so a tag "ab" ends the query as %22ab%22. Both arms of the
  // conditional are std::string because they must have one common type.
  std::string out = "/api/devices?since=";
  for (const char c : tag) out += c == '"' ? std::string("%22") : std::string(1, c);
  return out;
}

// Adds a device or replaces the one with the same id. The key and the device's own ID are kept
// equal here, because the list and its changes refer to devices by that ID.
void put(Record& r, const std::string& id, const std::string& name, int leds = 30, bool online = true) {
  Device d = test::dev(name, "tavorinex", online);
  d.ID = id;
  d.LEDs = leds;
  r.devices[id] = std::make_unique<Device>(std::move(d));
}

// The page's side: the held list with a reply applied, by id.
json::object applyChanges(json::object held, const json::object& changes) {
  // Takes the held list by value, so the caller's copy stays as it was. The order of steps
  // matters: removals first, then replacements and additions, and the sorting last, since it needs
  // the new devices to be present.
  json::array& devices = held.at("devices").as_array();
  std::vector<json::value> kept;
  for (const auto& d : devices) {
    bool gone = false;
    for (const auto& id : changes.at("removed").as_array()) gone = gone || id == d.at("id");
    if (!gone) kept.push_back(d);
  }
  for (const auto& c : changes.at("changed").as_array()) {
    // A known device is replaced where it stands, and a new one goes to the end. Neither is its
    // final place if the sequence changed; that is left to "order" below.
    auto same =
        std::find_if(kept.begin(), kept.end(), [&](const auto& d) { return d.at("id") == c.at("id"); });
    if (same != kept.end()) {
      *same = c;
    } else {
      kept.push_back(c);
    }
  }
  // Sent only when the sequence of devices differs. It names every device, so any id it left out
  // would be dropped from the result.
  if (const auto* order = changes.if_contains("order")) {
    std::vector<json::value> ordered;
    for (const auto& id : order->as_array())
      for (const auto& d : kept)
        if (d.at("id") == id) ordered.push_back(d);
    kept = std::move(ordered);
  }
  devices = json::array(kept.begin(), kept.end());
  // These three come with every reply, changed or not; at() throws if one is missing, which fails
  // the test.
  for (const char* key : {"interfaces", "lastScan", "scanning"}) held[key] = changes.at(key);
  return held;
}

// Serves both lists of a reply: "removed" holds plain id strings, "changed" holds whole devices
// with an id inside.
std::vector<std::string> idsOf(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array())
    out.emplace_back(v.is_string() ? v.as_string() : v.at("id").as_string());
  return out;
}

TEST(DevicesSince, AppliedToTheHeldListGivesTheCurrentOne) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(Record&)> edit;
    Ids changed;
    Ids removed;
    // Whether the reply must carry "order". Adding or removing a device calls for it, and so does
    // a rename that moves one: Alpha renamed to Zulu goes from first to last. Gamma with quotes in
    // its name stays third and needs none.
    bool order;
  };
  const Case cases[] = {
      {"nothing changed", [](Record&) {}, {}, {}, false},
      {"only the scan time", [](Record& r) { r.lastScan = 99; }, {}, {}, false},
      {"one changed", [](Record& r) { r.devices["b"]->LEDs = 144; }, {"b"}, {}, false},
      {"two changed",
       [](Record& r) { r.devices["a"]->LEDs = r.devices["c"]->LEDs = 1; },
       {"a", "c"},
       {},
       false},
      {"added", [](Record& r) { put(r, "ab", "Alpha Beta"); }, {"ab"}, {}, true},
      {"gone", [](Record& r) { r.devices.erase("b"); }, {}, {"b"}, true},
      {"renamed, moving", [](Record& r) { r.devices["a"]->Name = "Zulu"; }, {"a"}, {}, true},
      {"offline, moving", [](Record& r) { r.devices["a"]->Online = false; }, {"a"}, {}, true},
      {"gone and back unchanged",
       [](Record& r) {
         // Moves the device out before erasing its entry, so that it survives and returns with the
         // same content. All this happens in one change, so no poll sees it gone and nothing may
         // be reported.
         auto d = std::move(r.devices["b"]);
         r.devices.erase("b");
         r.devices["b"] = std::move(d);
       },
       {},
       {},
       false},
      {"a name with quotes", [](Record& r) { r.devices["c"]->Name = "Gamma \"<&>\""; }, {"c"}, {}, false},
  };
  for (const auto& c : cases) {
    State st;
    Api api(st);
    st.change([](Record& r) {
      put(r, "a", "Alpha");
      put(r, "b", "Beta");
      put(r, "c", "Gamma");
      r.lastScan = 7;
      return true;
    });
    const HttpReply first = route(api, get("/api/devices"));
    const std::string tag = headerOf(first, "ETag");
    // Returns true even for the row that edits nothing, so a new version with equal bytes must
    // give an empty set of changes.
    st.change([&](Record& r) {
      c.edit(r);
      return true;
    });
    // Asked before the full list, so the request with since is the first to meet the new version.
    const HttpReply reply = route(api, get(sinceQuery(tag)));
    const HttpReply full = route(api, get("/api/devices"));
    ASSERT_EQ(reply.status, 200u) << c.name;
    EXPECT_EQ(headerOf(reply, "Cache-Control"), "no-store") << c.name;
    // The changes carry the tag of the full list they lead to, not of their own bytes, so the page
    // can use it as the next since value.
    EXPECT_EQ(headerOf(reply, "ETag"), headerOf(full, "ETag")) << c.name;
    const json::object changes = json::parse(bodyOf(reply)).as_object();
    // Stops here if the whole list came back, because such a reply lacks the keys read below.
    ASSERT_FALSE(changes.contains("devices")) << c.name << ": " << bodyOf(reply);
    EXPECT_EQ(idsOf(changes.at("changed")), c.changed) << c.name;
    EXPECT_EQ(idsOf(changes.at("removed")), c.removed) << c.name;
    EXPECT_EQ(changes.contains("order"), c.order) << c.name;
    const json::object held = json::parse(bodyOf(first)).as_object();
    // Compares parsed values, so the order of keys inside an object does not matter, but the order
    // of the devices does.
    EXPECT_EQ(json::value(applyChanges(held, changes)), json::parse(bodyOf(full)))
        << c.name << ": " << bodyOf(reply);
  }
}

// A series of changes, the page following with the tag of each reply.
TEST(DevicesSince, FollowedAcrossManyLists) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    for (int i = 0; i < 20; ++i) put(r, "d" + std::to_string(i), "Device " + std::to_string(i));
    return true;
  });
  HttpReply first = route(api, get("/api/devices"));
  json::object held = json::parse(bodyOf(first)).as_object();
  std::string tag = headerOf(first, "ETag");
  for (int step = 0; step < 40; ++step) {
    st.change([&](Record& r) {
      // Ids run to d22 while the list starts with d0 to d19, so some steps add a device not seen
      // before. From step 23 on the ids repeat, and devices erased earlier come back: d0 goes at
      // step 0 and returns at step 23.
      const std::string id = "d" + std::to_string(step % 23);
      if (step % 3 == 0) {
        r.devices.erase(id);
      } else if (r.devices.count(id) == 0) {
        put(r, id, "Back " + std::to_string(step));
      } else {
        r.devices[id]->LEDs = step;
        // The number falls as the steps go on, so renamed devices also change places in the list.
        r.devices[id]->Name = "Renamed " + std::to_string(40 - step);
      }
      return true;
    });
    // Not every list is asked for: some replies span several changes.
    if (step % 4 == 1) continue;
    const HttpReply reply = route(api, get(sinceQuery(tag)));
    ASSERT_EQ(reply.status, 200u);
    const json::object changes = json::parse(bodyOf(reply)).as_object();
    ASSERT_TRUE(changes.contains("changed")) << step;
    held = applyChanges(held, changes);
    // Moves on only when a reply was applied. After a skipped step the next request still names
    // the last list the page really holds.
    tag = headerOf(reply, "ETag");
    EXPECT_EQ(json::value(held), json::parse(*devicesReply(api))) << step;
  }
}

TEST(DevicesSince, TheWholeListWhenItCannotTell) {
  State st;
  Api api(st);
  const auto edit = [&](const std::function<void(Record&)>& fn) {
    st.change([&](Record& r) {
      fn(r);
      return true;
    });
  };
  edit([](Record& r) { put(r, "a", "Alpha"); });
  const std::string old = headerOf(route(api, get("/api/devices")), "ETag");
  // Runs keptTags + 1 times, one more list than the history keeps, so the tag taken before the
  // loop drops out. The LED count differs each time, and the reply is requested each time, so that
  // each pass produces a list with its own tag.
  for (size_t i = 0; i <= ListHistory::keptTags; ++i) {
    edit([&](Record& r) { r.devices["a"]->LEDs = static_cast<int>(i) + 100; });
    devicesReply(api);
  }
  const std::string recent = headerOf(route(api, get("/api/devices")), "ETag");

  // Another run's list: another state with its own devices.
  State other;
  Api otherApi(other);
  other.change([](Record& r) {
    put(r, "z", "Zeta");
    return true;
  });
  const std::string foreign = headerOf(route(otherApi, get("/api/devices")), "ETag");

  struct Case {
    const char* name;
    std::string target;
    const char* method;
  };
  // Each row gets the full list with status 200 rather than an error, so a page with an unusable
  // tag simply starts over. The last row has a good tag but is a POST, and changes are given only
  // for a GET.
  const Case cases[] = {
      {"too old", sinceQuery(old), "GET"},
      {"another run's", sinceQuery(foreign), "GET"},
      {"unquoted", "/api/devices?since=" + recent.substr(1, recent.size() - 2), "GET"},
      {"empty", "/api/devices?since=", "GET"},
      {"no value", "/api/devices?since", "GET"},
      {"malformed query", "/api/devices?since=%zz", "GET"},
      {"not a GET", sinceQuery(recent), "POST"},
  };
  const std::string full = *devicesReply(api);
  for (const auto& c : cases) {
    HttpRequest req = get(c.target);
    req.method = c.method;
    const HttpReply r = route(api, req);
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(bodyOf(r), full) << c.name;
    EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store") << c.name;
  }
  // The recent tag is still known; with If-None-Match it is not even needed.
  EXPECT_NE(bodyOf(route(api, get(sinceQuery(recent)))), full);
  HttpRequest both = get(sinceQuery(recent));
  both.ifNoneMatch = recent;
  EXPECT_EQ(route(api, both).status, 304u);
}

TEST(DevicesSince, TheWholeListWhileIdsAreShared) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    put(r, "a", "Alpha");
    put(r, "b", "Beta");
    r.devices["b"]->ID = "a";  // two entries, one id
    return true;
  });
  // With two devices under one id, changes by id could not say which is meant. A list tagged in
  // that state is no base for changes, even after the ids are separate again.
  const std::string shared = headerOf(route(api, get("/api/devices")), "ETag");
  st.change([](Record& r) {
    r.devices["b"]->ID = "b";
    return true;
  });
  const std::string apart = headerOf(route(api, get("/api/devices")), "ETag");
  st.change([](Record& r) {
    r.devices["b"]->LEDs = 5;
    return true;
  });
  const std::string full = *devicesReply(api);
  EXPECT_EQ(bodyOf(route(api, get(sinceQuery(shared)))), full);
  // The tag taken once the ids were separate does work as a base, so the shared id has no lasting
  // effect.
  EXPECT_NE(bodyOf(route(api, get(sinceQuery(apart)))), full);
}

// Memory stays bounded however many devices come and go.
TEST(DevicesSince, HistoryStaysBounded) {
  State st;
  Api api(st);
  std::string first;
  // Each round removes all 4000 devices and adds 4000 with new ids, since the round is part of the
  // id. The list is requested every round so that the history takes note of each set.
  for (int round = 0; round < 3; ++round) {
    st.change([&](Record& r) {
      r.devices.clear();
      for (int i = 0; i < 4000; ++i)
        put(r, std::to_string(round) + "-" + std::to_string(i), "D" + std::to_string(i));
      return true;
    });
    const std::string tag = headerOf(route(api, get("/api/devices")), "ETag");
    if (round == 0) first = tag;
  }
  // The record of removed ids is capped, while the devices tracked are just those now in the list,
  // 4000 and not 12000.
  EXPECT_LE(api.history.gone.size(), ListHistory::keptGone);
  EXPECT_EQ(api.history.devices.size(), 4000u);
  // 8000 removals since the first list: more than are kept.
  EXPECT_EQ(bodyOf(route(api, get(sinceQuery(first)))), *devicesReply(api));
}

// The details carry a tag of their bytes and answer 304 to it.
TEST(DetailsReply, NotModifiedWhileTheBytesAreTheSame) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    put(r, "a", "Alpha");
    return true;
  });
  const HttpReply first = route(api, get("/api/details"));
  const std::string tag = headerOf(first, "ETag");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(tag, bodyETag(bodyOf(first)));
  // Used twice, before and after the change, with the same tag: first it matches, then it is stale
  // and the full details come back.
  HttpRequest again = get("/api/details");
  again.ifNoneMatch = tag;
  const HttpReply same = route(api, again);
  EXPECT_EQ(same.status, 304u);
  EXPECT_EQ(same.body, nullptr);
  EXPECT_EQ(headerOf(same, "ETag"), tag);
  st.change([](Record& r) {
    r.devices["a"]->fleet.read = 5;
    r.devices["a"]->fleet.values.Signal = 80;
    return true;
  });
  const HttpReply changed = route(api, again);
  EXPECT_EQ(changed.status, 200u);
  EXPECT_NE(bodyOf(changed).find("\"signal\":80"), std::string::npos) << bodyOf(changed);
  EXPECT_NE(headerOf(changed, "ETag"), tag);
  // Still carries the old tag, but the method decides first: a POST gets 405 here, whereas the
  // device list answers one with 200.
  HttpRequest post = again;
  post.method = "POST";
  EXPECT_EQ(route(api, post).status, 405u);
}

}  // namespace
}  // namespace tf
