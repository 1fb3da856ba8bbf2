/*
 * Calls the HTTP routing directly with built requests and examines the status, headers and body
 * that come back. A test creates a State, puts an Api on top of it, edits the record through
 * State::change and then asks route or devicesReply. The callback given to change returns whether
 * something shown in the list changed: true makes the next reply get a new body, false leaves the
 * shared one in use. Asking for the list also moves lastPoll, unless the request is refused as
 * cross-site. Quitting is only requested through the reply's after field, so a test can go on
 * after it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "addresses/addresses.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "devices.h"
#include "replies.h"

namespace tf {
namespace {

// Only segments that are exactly one or two dots are special, and going up from the root stays at
// the root. A trailing slash survives, so /a/./ becomes /a/ while /a/. becomes /a; the route tells
// those two apart.
TEST(CanonicalPath, CleansLikeAPathResolver) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/api/devices", "/api/devices"},
      {"/api/devices/", "/api/devices/"},  // canonical; answered 404, not redirected
      {"//api//devices", "/api/devices"},
      {"/api/./devices", "/api/devices"},
      {"/api/x/../devices", "/api/devices"},
      {"/../api/devices", "/api/devices"},
      {"/..", "/"},
      {"/.", "/"},
      {"//", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a//b//", "/a/b/"},
      {"/...", "/..."},  // three dots is an ordinary name
      {"/.hidden", "/.hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.in), c.out) << c.in;
}

using test::dev;

using test::get;

using test::bodyOf;
using test::headerOf;

TEST(Route, StatusBodyAndHeaders) {
  // All rows share this State, so no row may change what the list shows: the first row compares
  // the whole body of an empty list.
  State st;
  Api api(st);
  struct Case {
    const char* name;
    HttpRequest req;
    unsigned status;
    std::string body;  // "*" when not compared
    // "<absent>" is what headerOf gives for a header the reply lacks, which lets a row demand that
    // a header is missing.
    std::string contentType;
    std::string location;
  };
  // Takes the request by value, edits that copy and returns it, so a row can change one field
  // inside the table's initializer.
  auto with = [](HttpRequest r, auto edit) {
    edit(r);
    return r;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // Methods are compared by case, so "post" does not count as POST for quit. The list itself
  // answers a POST as well as a GET. A path that is not canonical is redirected before it is acted
  // on: /api/x/../quit gives a 301 to /api/quit, with the query kept where there is one.
  const Case cases[] = {
      {"device list", get("/api/devices"), 200,
       "{\"devices\":[],\"interfaces\":null,\"lastScan\":0,\"scanning\":false}\n", "application/json",
       "<absent>"},
      {"device list by POST", with(get("/api/devices"), [](auto& r) { r.method = "POST"; }), 200, "*",
       "application/json", "<absent>"},
      {"trailing slash", get("/api/devices/"), 404, "404 page not found\n", plain, "<absent>"},
      {"unknown path", get("/favicon.ico"), 404, "404 page not found\n", plain, "<absent>"},
      {"index.html is not the page", get("/index.html"), 404, "404 page not found\n", plain, "<absent>"},
      {"page ignores the query", get("/?lang=en"), 200, "*", "text/html; charset=utf-8", "<absent>"},
      {"redirect keeps query", get("//api/./devices?a=1&b"), 301, "", "<absent>", "/api/devices?a=1&b"},
      {"redirect of dot-dot", get("/api/x/../quit"), 301, "", "<absent>", "/api/quit"},
      {"quit by GET", get("/api/quit"), 405, "POST only\n", plain, "<absent>"},
      {"quit by lower-case post", with(get("/api/quit"), [](auto& r) { r.method = "post"; }), 405,
       "POST only\n", plain, "<absent>"},
      {"scan by GET", get("/api/scan"), 405, "POST only\n", plain, "<absent>"},
      {"foreign host", with(get("/api/devices"), [](auto& r) { r.host = "evil.example:47521"; }), 421, "*",
       plain, "<absent>"},
      {"numeric host form not parsed", with(get("/api/devices"), [](auto& r) { r.host = "127.1:47521"; }),
       421, "*", plain, "<absent>"},
      {"no host", with(get("/api/devices"), [](auto& r) { r.host.reset(); }), 421, "*", plain, "<absent>"},
      {"localhost", with(get("/api/devices"), [](auto& r) { r.host = "localhost"; }), 200, "*",
       "application/json", "<absent>"},
  };
  for (const auto& c : cases) {
    const HttpReply r = route(api, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // "*" marks bodies whose text is not fixed here, such as the page itself and the 421 message.
    if (c.body != "*") {
      EXPECT_EQ(bodyOf(r), c.body) << c.name;
    }
    EXPECT_EQ(headerOf(r, "Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(headerOf(r, "Location"), c.location) << c.name;
    if (c.contentType == plain) {
      EXPECT_EQ(headerOf(r, "X-Content-Type-Options"), "nosniff") << c.name;
    }
    // Successful replies must not be stored, or a browser could show an old list from its cache.
    if (c.status == 200) {
      EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store") << c.name;
    }
  }
}

// Without Sec-Fetch-Site the Origin header is what tells a foreign page apart, and a request with
// neither header is taken as a plain client and accepted. The origin "null" is a text that
// browsers send for pages without a usable origin; it is refused, unlike a missing header.
TEST(Route, QuitRefusesCrossSiteAndAcceptsThePageAndPlainClients) {
  State st;
  Api api(st);
  struct Case {
    const char* name;
    std::optional<std::string> secFetchSite, origin;
    unsigned status;
  };
  const Case cases[] = {
      {"plain client (hand-over)", std::nullopt, std::nullopt, 204},
      {"page, same origin", "same-origin", "http://127.0.0.1:47521", 204},
      {"typed in the address bar", "none", std::nullopt, 204},
      {"other site", "cross-site", "https://evil.example", 403},
      {"same site, other port", "same-site", "http://127.0.0.1:8080", 403},
      {"old browser, foreign origin", std::nullopt, "https://evil.example", 403},
      {"old browser, null origin", std::nullopt, "null", 403},
      {"old browser, page origin", std::nullopt, "http://localhost:47521", 204},
  };
  for (const auto& c : cases) {
    HttpRequest r = get("/api/quit");
    r.method = "POST";
    r.secFetchSite = c.secFetchSite;
    r.origin = c.origin;
    const HttpReply reply = route(api, r);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Comparing two booleans checks both directions: a 204 must ask for the exit, and a 403 must
    // not.
    EXPECT_EQ(reply.after == AfterReply::exitSoon, c.status == 204) << c.name;
  }
}

// Copies the time out through State::read, so the caller holds a value and no reference into the
// record.
Clock::time_point lastPoll(const State& st) {
  return st.read([](const Record& r) { return r.lastPoll; });
}

// A foreign page may neither read the list nor keep the program alive by
// polling it: every API request a browser marks cross-site is refused,
// whatever its method, and leaves `lastPoll` where it was.
TEST(Route, CrossSiteApiRequestsRefusedWithoutMovingLastPoll) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> secFetchSite, origin;
    unsigned status;
    // Whether lastPoll is expected to move. Loading the page at / is answered with 200 but does
    // not count as a poll.
    bool polled;
  };
  // Refusal comes before the checks of method and path: a cross-site GET of quit gives 403 rather
  // than 405, and an unknown API path gives 403 rather than 404.
  const Case cases[] = {
      {"cross-site GET of the list", "GET", "/api/devices", "cross-site", std::nullopt, 403, false},
      {"same-site GET of the list", "GET", "/api/devices", "same-site", std::nullopt, 403, false},
      {"old browser, foreign origin", "GET", "/api/devices", std::nullopt, "https://evil.example", 403,
       false},
      {"cross-site POST of the list", "POST", "/api/devices", "cross-site", std::nullopt, 403, false},
      {"cross-site HEAD of the list", "HEAD", "/api/devices", "cross-site", std::nullopt, 403, false},
      {"cross-site GET of quit", "GET", "/api/quit", "cross-site", std::nullopt, 403, false},
      {"cross-site GET of scan", "GET", "/api/scan", "cross-site", std::nullopt, 403, false},
      {"cross-site, unknown API path", "GET", "/api/other", "cross-site", std::nullopt, 403, false},
      {"the page's own poll", "GET", "/api/devices", "same-origin", "http://127.0.0.1:47521", 200, true},
      {"typed in the address bar", "GET", "/api/devices", "none", std::nullopt, 200, true},
      {"plain client", "GET", "/api/devices", std::nullopt, std::nullopt, 200, true},
      {"a foreign site may link to the page", "GET", "/", "cross-site", std::nullopt, 200, false},
  };
  for (const auto& c : cases) {
    // A fresh State for each row keeps a poll in one row from affecting the next.
    State st;
    Api api(st);
    // An hour in the past, so that a poll is sure to store a different time. With the present
    // time, a coarse clock could give the same value twice and hide the move.
    const auto before = Clock::now() - std::chrono::hours(1);
    st.change([&](Record& rec) {
      rec.lastPoll = before;
      return false;
    });
    HttpRequest r = get(c.target);
    r.method = c.method;
    r.secFetchSite = c.secFetchSite;
    r.origin = c.origin;
    const HttpReply reply = route(api, r);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(lastPoll(st) != before, c.polled) << c.name;
    EXPECT_NE(reply.after, AfterReply::exitSoon) << c.name;
  }
}

// Every reply carries nosniff, errors and redirects included. The page also forbids being framed,
// and replies under /api/ carry the resource policy whatever their status. A path that needs
// cleaning is redirected without that policy, even if it leads to the API.
TEST(Route, SecurityHeaders) {
  State st;
  Api api(st);
  struct Case {
    const char* name;
    HttpRequest req;
    std::string csp, frame, corp;
  };
  auto with = [](HttpRequest r, auto edit) {
    edit(r);
    return r;
  };
  // The text for a missing header, not to be confused with the 'none' inside the policy below,
  // which is part of a real header value.
  const std::string none = "<absent>";
  const std::string page = "frame-ancestors 'none'";
  const Case cases[] = {
      {"page", get("/"), page, "DENY", none},
      {"page with a query", get("/?lang=fr"), page, "DENY", none},
      {"device list", get("/api/devices"), none, none, "same-origin"},
      {"scan by GET (405)", get("/api/scan"), none, none, "same-origin"},
      {"quit", with(get("/api/quit"), [](auto& r) { r.method = "POST"; }), none, none, "same-origin"},
      {"cross-site API request (403)",
       with(get("/api/devices"), [](auto& r) { r.secFetchSite = "cross-site"; }), none, none, "same-origin"},
      {"unknown API path (404)", get("/api/nothing"), none, none, "same-origin"},
      {"unknown path (404)", get("/favicon.ico"), none, none, none},
      {"redirect (301)", get("//api/devices"), none, none, none},
      {"foreign host (421)", with(get("/"), [](auto& r) { r.host = "evil.example"; }), none, none, none},
      {"bad target (400)", get("*"), none, none, none},
  };
  for (const auto& c : cases) {
    const HttpReply r = route(api, c.req);
    EXPECT_EQ(headerOf(r, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(headerOf(r, "Content-Security-Policy"), c.csp) << c.name;
    EXPECT_EQ(headerOf(r, "X-Frame-Options"), c.frame) << c.name;
    EXPECT_EQ(headerOf(r, "Cross-Origin-Resource-Policy"), c.corp) << c.name;
    // The headers are a list of pairs, so one name could be added twice, for instance by a handler
    // and again by common code. Looking up the value would not show that; counting does.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return h.first == "X-Content-Type-Options"; }),
              1)
        << c.name;
  }
}

// A refused address says whether the text was malformed, so that the page
// words its message without reading the reason. (Only refusals: an accepted
// address would be asked over the network.)
TEST(Route, AddressRefusalsTellFormFromOther) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    for (uint32_t i = 0; i < maxRemembered; ++i) remember(r, {(10u << 24) + i, 80});
    return false;
  });
  struct Case {
    const char* body;
    std::string kind;
  };
  // "form" covers more than unreadable text: a prefix outside 22 to 32, port 0 and a backwards
  // range count too, although their addresses are well formed. "other" is for addresses that were
  // understood but cannot be taken.
  const Case cases[] = {
      {"kitchen.local", "form"}, {"192.168.1.256", "form"},     {"10.0.0.1:0", "form"},
      {"10.0.0.0/16", "form"},   {"10.0.0.9-10.0.0.1", "form"}, {"", "form"},
      {"127.0.0.1", "other"},    {"224.0.0.251", "other"},      {"255.255.255.255", "other"},
      {"192.168.1.40", "other"},  // the list is full
  };
  for (const auto& c : cases) {
    HttpRequest req = get("/api/addresses");
    req.method = "POST";
    req.body = c.body;
    const HttpReply r = route(api, req);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(headerOf(r, "X-Refusal"), c.kind) << c.body;
  }
}

TEST(DevicesReply, SortedEnvelopeAndPollTime) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    // Stores a device under its id and sets the same id in the device. The record owns it through
    // the unique_ptr.
    const auto add = [&](std::string id, std::string name, std::string service, bool online) {
      auto d = std::make_unique<Device>(dev(std::move(name), std::move(service), online));
      d->ID = id;
      r.devices[id] = std::move(d);
    };
    // The expected order is t, w, a, b: online devices first, then by name within each group.
    // Plain alphabetical order would put a and b ahead, so the online state has to be part of the
    // sorting.
    add("b", "b", "wled", false);
    add("a", "A", "wled", false);
    add("w", "w", "wled", true);
    add("t", "t", "tavorinex", true);
    r.ifaces = std::vector<std::string>{"eth0 (10.0.0.2)"};
    r.lastScan = 1765000000000;
    r.scanning = true;
    // An old time, so that the check after the reply shows that devicesReply itself records the
    // poll, without going through route.
    r.lastPoll = Clock::now() - std::chrono::hours(1);
    return true;
  });

  const std::string body = *devicesReply(api);
  EXPECT_GT(lastPoll(st), Clock::now() - std::chrono::minutes(1));
  // Holds the position of each id in the body, in the expected order; rising positions mean the
  // devices are sorted.
  std::vector<size_t> at;
  for (const char* id : {R"("id":"t")", R"("id":"w")", R"("id":"a")", R"("id":"b")"})
    at.push_back(body.find(id));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << body;
  // Needed beside the sorted check: npos is the largest size_t, so ids missing from the end of the
  // sequence would still look sorted.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << body;
  // The raw string has the delimiter x because the text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  const std::string tail = R"x(],"interfaces":["eth0 (10.0.0.2)"],"lastScan":1765000000000,"scanning":true})x"
                           "\n";
  EXPECT_TRUE(body.ends_with(tail)) << body;
}

// One built reply is shared by the polls that find the list unchanged; a
// counted change builds the next one, an uncounted one does not.
TEST(DevicesReply, SharedUntilSomethingShownChanges) {
  State st;
  Api api(st);
  // Points into the Device that the record's unique_ptr owns. It stays valid while that entry is
  // neither erased nor replaced, which holds for this whole test.
  Device* kitchen = nullptr;
  st.change([&](Record& r) {
    auto d = std::make_unique<Device>(dev("Kitchen", "tavorinex", true));
    kitchen = d.get();
    r.devices["kitchen"] = std::move(d);
    return true;
  });
  const auto first = devicesReply(api);
  EXPECT_EQ(devicesReply(api), first);  // the same string, not a copy

  // Not shown: the poll time, the host table, the info fetch time.
  st.change([&](Record& r) {
    r.lastPoll = Clock::now() - std::chrono::hours(1);
    r.hosts["kitchen.local"] = "10.0.0.9";
    kitchen->infoAt = Clock::now();
    return false;
  });
  // Compares the pointers, not the text: a rebuilt body with equal bytes would fail. The poll time
  // must still move when the shared reply is handed out.
  EXPECT_EQ(devicesReply(api), first);
  EXPECT_GT(lastPoll(st), Clock::now() - std::chrono::minutes(1));

  st.change([&](Record& r) {
    kitchen->Name = "Cuisine";
    r.lastScan = 42;
    return true;
  });
  const auto second = devicesReply(api);
  // The test still holds first, so the new string cannot have been given the same address, and
  // differing pointers do mean a new body.
  EXPECT_NE(second, first);
  EXPECT_NE(second->find(R"("name":"Cuisine")"), std::string::npos) << *second;
  EXPECT_NE(second->find(R"("lastScan":42)"), std::string::npos) << *second;
  EXPECT_EQ(devicesReply(api), second);

  // Served through the route as well.
  HttpReply routed = route(api, get("/api/devices"));
  // The route passes on the shared string itself, so polls that find the list unchanged do not
  // each copy the body.
  EXPECT_EQ(routed.body, second);
}

// The tag moves exactly with the bytes: not with an unshown change, and
// back to an earlier tag when the list is back to an earlier body.
TEST(DevicesReply, ETagChangesExactlyWhenTheBodyDoes) {
  State st;
  Api api(st);
  Device* kitchen = nullptr;
  st.change([&](Record& r) {
    auto d = std::make_unique<Device>(dev("Kitchen", "tavorinex", true));
    kitchen = d.get();
    r.devices["kitchen"] = std::move(d);
    return true;
  });
  std::vector<std::pair<std::string, std::string>> seen;  // body, tag
  // Each call appends one body and its tag. The six entries are: two of the initial list, one
  // after an unshown change, one renamed, one renamed back, and one after a counted change that
  // altered nothing.
  const auto poll = [&] {
    const HttpReply r = route(api, get("/api/devices"));
    EXPECT_EQ(r.status, 200u);
    seen.emplace_back(bodyOf(r), headerOf(r, "ETag"));
  };
  const auto rename = [&](const char* name) {
    st.change([&](Record&) {
      kitchen->Name = name;
      return true;
    });
  };
  poll();
  poll();
  st.change([&](Record&) {
    kitchen->fleet.values.Uptime = 7;  // not in the list
    kitchen->fleet.read = 1;
    return false;
  });
  poll();
  rename("Cuisine");
  poll();
  rename("Kitchen");  // as at first, at a later version
  poll();
  st.change([&](Record&) { return true; });  // a version with no change at all
  poll();
  // Checks each pair of entries once, 15 pairs for six entries: equal bodies must have equal tags,
  // and different bodies different tags. A tag made from the version number would fail here, as
  // the version moves on while the body returns to an earlier one.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, bodyETag(seen[i].first)) << i;
    // Two quotes and 16 characters between them.
    EXPECT_EQ(seen[i].second.size(), 18u) << seen[i].second;
    EXPECT_TRUE(seen[i].second.starts_with('"') && seen[i].second.ends_with('"')) << seen[i].second;
    for (size_t j = 0; j < i; ++j)
      EXPECT_EQ(seen[i].first == seen[j].first, seen[i].second == seen[j].second) << i << " " << j;
  }
  EXPECT_NE(seen[3].second, seen[0].second);  // renamed
  EXPECT_EQ(seen[4].second, seen[0].second);  // renamed back
  EXPECT_EQ(seen[5].second, seen[0].second);
}

TEST(DevicesReply, NotModifiedWhenTheTagMatches) {
  State st;
  Api api(st);
  st.change([](Record& r) {
    r.devices["a"] = std::make_unique<Device>(dev("Alpha", "wled", true));
    return true;
  });
  const HttpReply first = route(api, get("/api/devices"));
  const std::string stale = headerOf(first, "ETag");
  // A second version of the list provides a tag that was once right and now is stale.
  st.change([](Record& r) {
    r.lastScan = 5;
    return true;
  });
  const HttpReply second = route(api, get("/api/devices"));
  const std::string current = headerOf(second, "ETag");
  // Stops the test at once if the tags are equal, since the stale and current rows below would
  // then contradict each other.
  ASSERT_NE(current, stale);
  // Drops the quote at each end. Quotes are part of a tag, so this bare form must not match.
  const std::string bare = current.substr(1, current.size() - 2);

  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> ifNoneMatch;
    unsigned status;
  };
  // The header is read as a list from left to right, and a malformed item ends the reading: in
  // "abc, " plus the current tag, the match behind it is not reached. The weak prefix counts only
  // as upper-case W/, and the comparison ignores it. GET and HEAD can give 304, but a POST gets
  // the full list.
  const Case cases[] = {
      {"no header: as without tags", "GET", std::nullopt, 200},
      {"the current tag", "GET", current, 304},
      {"the current tag, HEAD", "HEAD", current, 304},
      {"weak form of the current tag", "GET", "W/" + current, 304},
      {"in a list", "GET", R"("x", W/"y",)" + current + " ,\"z\"", 304},
      {"any", "GET", "*", 304},
      {"the stale tag", "GET", stale, 200},
      {"a list of stale tags", "GET", stale + ", \"0\"", 200},
      {"unquoted", "GET", bare, 200},
      {"only an opening quote", "GET", "\"" + bare, 200},
      {"after a malformed item", "GET", "abc, " + current, 200},
      {"empty", "GET", "", 200},
      {"lower-case weak prefix", "GET", "w/" + current, 200},
      {"not for a POST", "POST", current, 200},
  };
  for (const auto& c : cases) {
    HttpRequest req = get("/api/devices");
    req.method = c.method;
    req.ifNoneMatch = c.ifNoneMatch;
    const HttpReply r = route(api, req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The current tag is sent with 304 as well as 200, so a client holding a stale tag learns the
    // new one from the reply.
    EXPECT_EQ(headerOf(r, "ETag"), current) << c.name;
    EXPECT_EQ(headerOf(r, "Cache-Control"), "no-store") << c.name;
    if (c.status == 304) {
      // A 304 has no body at all: the pointer is null, not a pointer to an empty string.
      EXPECT_EQ(r.body, nullptr) << c.name;
    } else {
      EXPECT_EQ(bodyOf(r), bodyOf(second)) << c.name;
    }
  }
}

// Each State has its own versions: two APIs never serve each other's list.
TEST(DevicesReply, OneCachePerApi) {
  // Both States are changed once before they are asked. A cache shared between the APIs and looked
  // up by a change count alone could then hand Alpha's list to the second one.
  State a;
  State b;
  Api apiA(a);
  Api apiB(b);
  a.change([](Record& r) {
    r.devices["a"] = std::make_unique<Device>(dev("Alpha", "wled", true));
    return true;
  });
  b.change([](Record& r) {
    r.devices["b"] = std::make_unique<Device>(dev("Beta", "wled", true));
    return true;
  });
  EXPECT_NE(devicesReply(apiA)->find("Alpha"), std::string::npos);
  EXPECT_NE(devicesReply(apiB)->find("Beta"), std::string::npos);
  EXPECT_EQ(devicesReply(apiB)->find("Alpha"), std::string::npos);
}

TEST(DevicesReply, ShowsWhatEachMergeBrings) {
  State st;
  Api api(st);
  // Asking before the merge builds a reply without the device. If the merge did not count as a
  // change, that same reply would be served again at the end.
  EXPECT_EQ(devicesReply(api)->find("porch"), std::string::npos);
  // A PTR record leads from the service type to one instance of it. This single record is enough
  // for the device to appear, with the instance name in lower case as its id.
  rr ptr;
  ptr.Name = "_wled._tcp.local";
  ptr.Type = typePTR;
  ptr.PTR = "Porch._wled._tcp.local";
  // The record is passed as a span of one. The result true says that the merge brought something
  // new.
  EXPECT_TRUE(st.handle(std::span<const rr>(&ptr, 1)));
  EXPECT_NE(devicesReply(api)->find(R"("id":"porch._wled._tcp.local")"), std::string::npos);
}

// Requires exactly four keys with the right types. Interfaces may be null or a list, and the
// entries under devices may be as small as an object with only an id. An extra key is refused too,
// so adding a field to the reply means changing this check with it.
TEST(IsDeviceListReply, OnlyThisProgramsEnvelope) {
  struct Case {
    const char* name;
    std::string body;
    bool ours;
  };
  State st;
  Api api(st);
  const Case cases[] = {
      {"the program's own reply", *devicesReply(api), true},
      {"with devices and interfaces",
       R"x({"devices":[{"id":"a"}],"interfaces":["eth0 (10.0.0.2)"],"lastScan":1765000000000,"scanning":true})x",
       true},
      {"empty", "", false},
      {"an HTML page", "<!doctype html><title>router</title>", false},
      {"another program's JSON", R"({"status":"ok"})", false},
      {"a key missing", R"({"devices":[],"interfaces":null,"lastScan":0})", false},
      {"an extra key", R"({"devices":[],"interfaces":null,"lastScan":0,"scanning":false,"x":1})", false},
      {"devices not a list", R"({"devices":{},"interfaces":null,"lastScan":0,"scanning":false})", false},
      {"scanning not a boolean", R"({"devices":[],"interfaces":null,"lastScan":0,"scanning":"no"})", false},
      {"lastScan not an integer", R"({"devices":[],"interfaces":null,"lastScan":1.5,"scanning":false})",
       false},
      {"a list at the top", "[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDeviceListReply(c.body), c.ours) << c.name;
}

}  // namespace
}  // namespace tf
