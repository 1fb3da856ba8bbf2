#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "addresses/addresses.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "platform/platform.h"
#include "portable.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// Windows keeps access lists instead of modes: a new file gets those of the
// user's own profile folder, which holds it. It lets only some users make
// symbolic links (Wine none).
#if defined(_WIN32)
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif
constexpr bool hasModes = !onWindows;

// A fresh folder of its own for each test, removed afterwards.
struct TempDir {
  fs::path dir;
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
      const fs::path candidate = fs::temp_directory_path() / ("tf-addr-test-" + std::to_string(random()));
      if (fs::create_directory(candidate)) dir = candidate;
    }
    if (dir.empty()) throw std::runtime_error("no temporary folder");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

void put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode(const fs::path& path) {
  std::error_code ec;
  const auto perms = fs::status(path, ec).permissions();
  return ec ? 0 : static_cast<unsigned>(perms) & 07777;
}

constexpr uint32_t ip40 = 192u << 24 | 168u << 16 | 1u << 8 | 40u;

TEST(AddressFileRead, WhatIsFoundAndWhatIsKeptAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setUp;  // makes whatever lies at the file's path
    std::vector<Endpoint> list;
    std::vector<std::string> after;  // the folder's entries afterwards
  };
  const std::string good = "192.168.1.40\n192.168.1.40:8080\n";
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, {}, {}},
      {"a good file", [&](const fs::path& p) { put(p, good); }, {{ip40, 80}, {ip40, 8080}}, {"addresses"}},
      {"an empty file", [](const fs::path& p) { put(p, ""); }, {}, {"addresses"}},
      {"a line that is no address",
       [](const fs::path& p) { put(p, "192.168.1.40\nkitchen\n"); },
       {},
       {"addresses.bad"}},
      {"a file too large to be ours",
       [](const fs::path& p) { put(p, std::string(70000, '#')); },
       {},
       {"addresses.bad"}},
      {"a folder in its place (cannot be read)",
       [](const fs::path& p) { fs::create_directory(p); },
       {},
       {"addresses.bad"}},
      {"a dangling link in its place",
       [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       {},
       {"addresses.bad"}},
      {"an earlier bad file is kept too",
       [](const fs::path& p) {
         put(p.string() + ".bad", "first");
         put(p, "garbage");
       },
       {},
       {"addresses-2.bad", "addresses.bad"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp.dir / "addresses";
    try {
      c.setUp(file);
    } catch (const fs::filesystem_error& e) {
      if (!onWindows) throw;
      std::printf("%s: not checked here (%s)\n", c.name, e.what());
      continue;
    }
    const AddressFileRead r = readAddressFile(file);
    EXPECT_EQ(r.list, c.list) << c.name;
    EXPECT_TRUE(r.writable) << c.name;
    EXPECT_EQ(names(tmp.dir), c.after) << c.name;
  }
}

TEST(AddressFileRead, KeptAsideUnchanged) {
  TempDir tmp;
  const fs::path file = tmp.dir / "addresses";
  put(file.string() + ".bad", "older");
  const std::string bad = "192.168.1.40\n\x89PNG\n";
  put(file, bad);
  EXPECT_EQ(readAddressFile(file).list, std::vector<Endpoint>{});
  EXPECT_EQ(get(file.string() + ".bad"), "older");
  EXPECT_EQ(get(file.string() + "-2.bad"), bad);
}

TEST(AddressFileRead, NoPlaceToKeepIt) {
  const AddressFileRead r = readAddressFile({});
  EXPECT_TRUE(r.list.empty());
  EXPECT_FALSE(r.writable);
}

TEST(AddressFileWrite, ReplacesWholeAndForTheUserOnly) {
  TempDir tmp;
  const fs::path file = tmp.dir / "config" / "tavorinex-finder" / "addresses";
  const std::vector<Endpoint> first = {{ip40, 80}};
  const std::vector<Endpoint> second = {{ip40, 80}, {ip40 + 1, 8080}};

  // Missing folders are made, readable by the user only.
  ASSERT_FALSE(writeAddressFile(file, first));
  EXPECT_EQ(get(file), addressFileText(first));
  if (hasModes) {
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(file.parent_path()), 0700u);
    EXPECT_EQ(mode(file.parent_path().parent_path()), 0700u);
  }

  // A reader holding the old file keeps the old text whole: the new text went
  // into another file that took the old one's name, nothing was cut short.
  // (Windows does not replace a file another program holds open.)
  if (hasModes) fs::permissions(file, static_cast<fs::perms>(0644));
  std::ifstream old;
  if (hasModes) old.open(file, std::ios::binary);
  ASSERT_FALSE(writeAddressFile(file, second));
  if (hasModes) {
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), addressFileText(first));
  }
  EXPECT_EQ(get(file), addressFileText(second));
  if (hasModes) {
    EXPECT_EQ(mode(file), 0600u);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(names(file.parent_path()), std::vector<std::string>{"addresses"});
  EXPECT_EQ(readAddressFile(file).list, second);
}

TEST(AddressFileWrite, FailureLeavesTheOldFile) {
  TempDir tmp;
  // A folder in the file's place cannot be replaced by a file.
  const fs::path file = tmp.dir / "addresses";
  fs::create_directory(file);
  put(file / "inside", "x");
  EXPECT_TRUE(writeAddressFile(file, std::vector<Endpoint>{{ip40, 80}}));
  EXPECT_EQ(names(tmp.dir), std::vector<std::string>{"addresses"});
  EXPECT_EQ(get(file / "inside"), "x");

  // A folder that cannot be made.
  put(tmp.dir / "plain", "x");
  EXPECT_TRUE(writeAddressFile(tmp.dir / "plain" / "addresses", std::vector<Endpoint>{{ip40, 80}}));
  EXPECT_EQ(get(tmp.dir / "plain"), "x");
}

// A change whose save fails is refused with 500 and taken back, so that the
// list in memory is the one the next start reads; a change that is saved is
// kept. (Only changes that ask no controller: a remembered address is asked
// at once over the network.)
TEST(AddressFileWrite, FailedSaveTakesTheChangeBack) {
  TempDir tmp;
  put(tmp.dir / "plain", "x");
  const fs::path good = tmp.dir / "addresses";
  const fs::path blocked = tmp.dir / "plain" / "addresses";  // its folder is a file
  State st;
  st.change([&](Record& r) {
    remember(r, {ip40, 80});
    remember(r, {ip40, 8080})->lastAnswer = 1;  // listed
    remember(r, {ip40 + 2, 80});
    addressBook(r).addressFile = blocked;
    return false;
  });
  const auto listed = [&] {
    return st.read([](const Record& r) {
      std::vector<std::string> out;
      for (const auto& m : findAddressBook(r)->remembered) out.push_back(m.text);
      return out;
    });
  };
  const std::vector<std::string> all = {"192.168.1.40", "192.168.1.40:8080", "192.168.1.42"};
  const auto expectRefused = [](const Refusal& r, const char* what) {
    EXPECT_EQ(r.status, 500u) << what;
    EXPECT_FALSE(r.reason.empty()) << what;
    EXPECT_EQ(r.reason.find('\n'), std::string::npos) << what;
  };

  expectRefused(addAddress(st, parseAddressRequest("192.168.1.41")), "add");
  EXPECT_EQ(listed(), all);
  EXPECT_TRUE(st.read([](const Record& r) {
    const AddressBook* book = findAddressBook(r);
    return book->askQueue.empty() && !book->asking;
  }));
  // The one in the middle, answered already, comes back in its place with
  // what it said.
  const uint64_t version = st.read([](const Record& r) { return r.listVersion(); });
  expectRefused(forgetAddress(st, "192.168.1.40:8080"), "forget");
  EXPECT_EQ(listed(), all);
  EXPECT_EQ(st.read([](const Record& r) { return findAddressBook(r)->remembered[1].lastAnswer; }), 1);
  EXPECT_GE(st.read([](const Record& r) { return r.listVersion(); }), version + 2);
  // All of them, each back in its place with what it said.
  const uint64_t beforeAll = st.read([](const Record& r) { return r.listVersion(); });
  expectRefused(forgetAllAddresses(st), "forget all");
  EXPECT_EQ(listed(), all);
  EXPECT_EQ(st.read([](const Record& r) { return findAddressBook(r)->remembered[1].lastAnswer; }), 1);
  EXPECT_GE(st.read([](const Record& r) { return r.listVersion(); }), beforeAll + 2);
  EXPECT_EQ(get(tmp.dir / "plain"), "x");
  EXPECT_FALSE(st.read([](const Record& r) {
    const AddressBook* book = findAddressBook(r);
    return book->saving || book->saveAgain;
  }));

  st.change([&](Record& r) {
    addressBook(r).addressFile = good;
    return false;
  });
  EXPECT_EQ(forgetAddress(st, "192.168.1.40:8080").status, 0u);
  EXPECT_EQ(forgetAddress(st, "192.168.1.40:8080").status, 404u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.1.40", "192.168.1.42"}));
  EXPECT_EQ(readAddressFile(good).list, (std::vector<Endpoint>{{ip40, 80}, {ip40 + 2, 80}}));
  EXPECT_EQ(forgetAllAddresses(st).status, 0u);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(good));
  EXPECT_EQ(readAddressFile(good).list, std::vector<Endpoint>{});
}

// Sets an environment variable for one test and restores it afterwards.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) {
      test::setEnv(name.c_str(), value);
    } else {
      test::unsetEnv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      test::setEnv(name.c_str(), old->c_str());
    } else {
      test::unsetEnv(name.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

TEST(AddressesPath, UserConfigurationFolder) {
  struct Case {
    const char* name;
    const char* home;
    const char* xdg;
    const char* expected;
  };
#if defined(_WIN32)
  // The roaming application-data folder the system names, which Windows also
  // puts in APPDATA for every program; HOME and XDG_CONFIG_HOME have no say.
  const char* appData = std::getenv("APPDATA");
  ASSERT_NE(appData, nullptr);
  const fs::path expected = fs::path(appData) / "Tavorinex Finder" / "addresses";
  const std::string want = expected.string();
  const Case cases[] = {
      {"HOME and XDG_CONFIG_HOME set", "C:\\Users\\ann", "C:\\conf", want.c_str()},
      {"neither set", nullptr, nullptr, want.c_str()},
  };
#elif defined(__APPLE__)
  const Case cases[] = {
      {"home", "/Users/ann", nullptr, "/Users/ann/Library/Application Support/Tavorinex Finder/addresses"},
      {"XDG has no say", "/Users/ann", "/tmp/x",
       "/Users/ann/Library/Application Support/Tavorinex Finder/addresses"},
  };
#else
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "/home/ann", "/srv/conf", "/srv/conf/tavorinex-finder/addresses"},
      {"no XDG_CONFIG_HOME", "/home/ann", nullptr, "/home/ann/.config/tavorinex-finder/addresses"},
      {"empty XDG_CONFIG_HOME", "/home/ann", "", "/home/ann/.config/tavorinex-finder/addresses"},
      {"relative XDG_CONFIG_HOME ignored", "/home/ann", "conf",
       "/home/ann/.config/tavorinex-finder/addresses"},
  };
#endif
  for (const auto& c : cases) {
    EnvVar home("HOME", c.home);
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(addressesPath(), fs::path(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace tf
