// Controllers added by address: the remembered-address file, adding one
// address or sweeping a range, forgetting.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "addresses/addresses.h"
#include "platform/platform.h"

namespace tf {

namespace fs = std::filesystem;

namespace {

// 1024 addresses with ports take about 22 KiB; anything much larger is not ours.
constexpr std::uintmax_t maxFileBytes = std::uintmax_t{64} * 1024;

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > maxFileBytes || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad() || text.size() > maxFileBytes) return std::nullopt;
  return text;
}

// Renames `path` to a free name ending in ".bad": "addresses.bad", else
// "addresses-2.bad"... An earlier file kept aside is never replaced.
std::optional<fs::path> keepAside(const fs::path& path) {
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".bad") : "-" + std::to_string(n) + ".bad";
    std::error_code ec;
    // Not found is reported in `ec` as well as in the status.
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
    fs::rename(path, aside, ec);
    if (!ec) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

// Asks the queued single addresses, all at once, until the queue is empty:
// one task however many are added, each asked as soon as the one batch in
// flight has ended.
void askQueued(State& st) {
  for (;;) {
    std::vector<Endpoint> batch;
    st.change([&](Record& r) {
      AddressBook& book = addressBook(r);
      batch.swap(book.askQueue);
      if (batch.empty()) book.asking = false;
      return false;  // not in the device list
    });
    if (batch.empty()) return;
    askAddresses(st, batch, false);
  }
}

// Sweeps the queued ranges one after another, so that at most one sweep's
// requests are in flight, and ends when the queue is empty. What a part of a
// range adds is saved before the next part is asked.
void sweepQueued(State& st) {
  constexpr auto part = static_cast<uint32_t>(addressesInFlight);
  for (;;) {
    std::optional<std::pair<uint32_t, uint32_t>> next;
    st.change([&](Record& r) {
      AddressBook& book = addressBook(r);
      if (book.sweepQueue.empty()) {
        book.sweeping = false;
      } else {
        next = book.sweepQueue.front();
        book.sweepQueue.erase(book.sweepQueue.begin());
      }
      return false;  // not in the device list
    });
    if (!next) return;
    const uint32_t count = next->second - next->first + 1;
    for (uint32_t done = 0; done < count; done += part) {
      std::vector<Endpoint> targets;
      const uint32_t n = std::min(part, count - done);
      targets.reserve(n);
      for (uint32_t i = 0; i < n; ++i) targets.push_back({next->first + done + i, 80});
      if (askAddresses(st, targets, true) > 0) saveAddresses(st);
    }
  }
}

// The remembered list as its file holds it.
std::vector<Endpoint> rememberedList(const AddressBook& book) {
  std::vector<Endpoint> list;
  list.reserve(book.remembered.size());
  for (const auto& m : book.remembered) {
    if (m.source == Source::address) list.push_back(m.at);
  }
  return list;
}

// A save's failure in one line, for the person who asked for the change.
std::string saveFailure(const fs::path& path, const std::error_code& ec) {
  std::string reason = "could not save the address list: " + ec.message();
  std::replace_if(
      reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  diagnostic("tavorinex-finder: could not save the address list " + path.string() + ": " + ec.message());
  return reason;
}

// Changes the remembered list and saves it, as the file's one writer, so that
// the person asking learns whether the change was kept: `edit` makes the
// change and returns whether there is anything to save; when the file cannot
// be written, `undo` takes the change back, so that the list in memory is the
// one found at the next start. Both run inside State::change and return
// whether the device list shows what they did. Returns the reason of a
// failed save, empty otherwise. Without a file the change is only made.
template <class Edit, class Undo>
std::string changeAndSave(State& st, Edit edit, Undo undo) {
  using namespace std::chrono_literals;
  fs::path path;
  // A writer at work takes a few milliseconds; the wait is rare and short.
  for (;;) {
    bool claimed = false;
    bool noFile = false;
    st.change([&](Record& r) {
      AddressBook& book = addressBook(r);
      noFile = book.addressFile.empty();
      claimed = !noFile && !book.saving;
      if (claimed) {
        book.saving = true;
        path = book.addressFile;
      }
      return false;
    });
    if (noFile) {
      st.change([&](Record& r) { return edit(r).second; });
      return {};
    }
    if (claimed) break;
    std::this_thread::sleep_for(5ms);
  }
  // The writer's place is given up on every way out, a failure included;
  // whoever asked for a save meanwhile left it to this writer.
  struct Release {
    State& st;
    bool& again;
    ~Release() {
      st.change([&](Record& r) {
        AddressBook& book = addressBook(r);
        again = book.saveAgain;
        book.saveAgain = false;
        book.saving = false;
        return false;
      });
    }
  };
  bool again = false;
  std::string failed;
  {
    const Release release{st, again};
    bool save = false;
    std::vector<Endpoint> list;
    st.change([&](Record& r) {
      const auto [changed, shown] = edit(r);
      save = changed;
      if (save) list = rememberedList(addressBook(r));
      return shown;
    });
    if (save) {
      if (const std::error_code ec = writeAddressFile(path, list)) {
        failed = saveFailure(path, ec);
        st.change([&](Record& r) { return undo(r); });
      }
    }
  }
  if (again) saveAddresses(st);
  return failed;
}

// One address: remembered (a learnt entry becomes the user's), saved, and
// asked at once on a task of its own.
Refusal addOne(State& st, const Endpoint& at, const std::string& full) {
  bool added = false;
  bool isNew = false;
  // A learnt entry taken over keeps what it was, in case the save fails.
  std::optional<std::pair<Source, std::string>> learnt;
  const std::string failed = changeAndSave(
      st,
      [&](Record& r) {
        const Remembered* before = findRemembered(r, endpointText(at));
        if (before != nullptr && before->source != Source::address)
          learnt.emplace(before->source, before->via);
        const bool ours = before != nullptr && !learnt;
        added = remember(r, at) != nullptr;
        isNew = added && !ours;
        return std::pair{isNew, false};  // the list shows no source
      },
      [&](Record& r) {
        if (!isNew) return false;
        Remembered* m = findRemembered(r, endpointText(at));
        if (m == nullptr) return false;
        if (learnt) {
          m->source = learnt->first;
          m->via = learnt->second;
        } else {
          // Not listed yet: it has not been asked.
          forgetRemembered(r, endpointText(at));
        }
        return false;
      });
  if (!added) return {400, full};
  if (!failed.empty()) return {500, failed};
  bool start = false;
  st.change([&](Record& r) {
    AddressBook& book = addressBook(r);
    // Forgotten again meanwhile: nothing to ask.
    if (findRemembered(r, endpointText(at)) == nullptr) return false;
    if (std::find(book.askQueue.begin(), book.askQueue.end(), at) == book.askQueue.end())
      book.askQueue.push_back(at);
    start = !book.asking;
    book.asking = true;
    return false;  // listed once it answers
  });
  const auto stopAsking = [&st] {
    st.change([](Record& r) {
      AddressBook& book = addressBook(r);
      book.askQueue.clear();
      book.asking = false;
      return false;
    });
  };
  // Without a task the next scan cycle asks it.
  if (start && !runDetached([&st] { askQueued(st); }, stopAsking)) stopAsking();
  return {};
}

}  // namespace

AddressFileRead readAddressFile(const fs::path& path) {
  AddressFileRead out;
  if (path.empty()) {
    out.writable = false;
    return out;
  }
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return out;

  if (!ec) {
    if (auto text = readSmallFile(path)) {
      if (auto list = parseAddressFile(*text)) {
        out.list = std::move(*list);
        return out;
      }
    }
  }
  // The user may want what was in it: move it out of the way, never delete it.
  if (auto aside = keepAside(path)) {
    diagnostic("tavorinex-finder: could not read the address list " + path.string() + "; kept it as " +
               aside->string());
  } else {
    out.writable = false;
    diagnostic("tavorinex-finder: could not read the address list " + path.string() +
               " nor move it aside; addresses added now will not be kept");
  }
  return out;
}

std::error_code writeAddressFile(const fs::path& path, std::span<const Endpoint> list) {
  return replaceFile(path, addressFileText(list));
}

void loadAddresses(State& st, const fs::path& path) {
  const AddressFileRead read = readAddressFile(path);
  st.change([&](Record& r) {
    for (const Endpoint& at : read.list) remember(r, at);
    if (read.writable) addressBook(r).addressFile = path;
    return false;  // none has answered yet
  });
}

void saveAddresses(State& st) {
  // One writer at a time; whoever finds one at work leaves it a note to write
  // once more, so the file always ends with the latest list.
  bool write = false;
  st.change([&](Record& r) {
    AddressBook& book = addressBook(r);
    if (book.addressFile.empty()) return false;
    if (book.saving) {
      book.saveAgain = true;
    } else {
      book.saving = write = true;
    }
    return false;
  });
  while (write) {
    fs::path path;
    std::vector<Endpoint> list;
    st.read([&](const Record& r) {
      const AddressBook* book = findAddressBook(r);
      if (book == nullptr) return 0;
      path = book->addressFile;
      list = rememberedList(*book);
      return 0;
    });
    if (const std::error_code ec = writeAddressFile(path, list)) (void)saveFailure(path, ec);
    st.change([&](Record& r) {
      AddressBook& book = addressBook(r);
      write = book.saveAgain;
      book.saveAgain = false;
      book.saving = write;
      return false;
    });
  }
}

Refusal addAddress(State& st, const AddressRequest& request) {
  std::string full = std::to_string(maxRemembered) + " addresses are remembered already; forget one first";
  if (!request.sweep) return addOne(st, {request.first, request.port}, full);

  const std::pair<uint32_t, uint32_t> range{request.first, request.last};
  std::string refused;
  bool start = false;
  st.change([&](Record& r) {
    AddressBook& book = addressBook(r);
    if (countFrom(book, Source::address) >= maxRemembered) {
      refused = full;
    } else if (std::find(book.sweepQueue.begin(), book.sweepQueue.end(), range) == book.sweepQueue.end()) {
      if (book.sweepQueue.size() >= maxQueuedSweeps) {
        refused = std::to_string(maxQueuedSweeps) +
                  " ranges are waiting to be searched already; add this one once they are done";
      } else {
        book.sweepQueue.push_back(range);
        start = !book.sweeping;
        book.sweeping = true;
      }
    }
    return false;  // not in the device list
  });
  if (!refused.empty()) return {400, refused};
  const auto stopSweeping = [&st] {
    st.change([](Record& r) {
      AddressBook& book = addressBook(r);
      book.sweepQueue.clear();
      book.sweeping = false;
      return false;
    });
  };
  if (start && !runDetached([&st] { sweepQueued(st); }, stopSweeping)) {
    stopSweeping();
    return {400, "the range cannot be searched now"};
  }
  return {};
}

Refusal forgetAddress(State& st, std::string_view text) {
  std::optional<Remembered> forgotten;
  size_t at = 0;
  const std::string failed = changeAndSave(
      st,
      [&](Record& r) {
        auto& list = addressBook(r).remembered;
        const auto it = std::find_if(list.begin(), list.end(), [&](const Remembered& m) {
          return m.text == text && m.source == Source::address;
        });
        if (it == list.end()) return std::pair{false, false};
        at = static_cast<size_t>(it - list.begin());
        forgotten = std::move(*it);
        list.erase(it);
        return std::pair{true, forgotten->lastAnswer != 0};
      },
      [&](Record& r) {
        // Back in its place, unless it was added again meanwhile or the list
        // filled up.
        auto& list = addressBook(r).remembered;
        if (findRemembered(r, text) != nullptr || countFrom(addressBook(r), Source::address) >= maxRemembered)
          return false;
        const bool listed = forgotten->lastAnswer != 0;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(at, list.size())),
                    std::move(*forgotten));
        return listed;
      });
  if (!forgotten) return {404, "not a remembered address"};
  if (!failed.empty()) return {500, failed};
  return {};
}

Refusal forgetAllAddresses(State& st) {
  std::vector<Remembered> forgotten;
  const std::string failed = changeAndSave(
      st,
      [&](Record& r) {
        forgotten.swap(addressBook(r).remembered);
        const bool shown = std::any_of(forgotten.begin(), forgotten.end(),
                                       [](const Remembered& m) { return m.lastAnswer != 0; });
        return std::pair{!forgotten.empty(), shown};
      },
      [&](Record& r) {
        // Back in their places, before any added meanwhile, while there is room.
        auto& list = addressBook(r).remembered;
        std::vector<Remembered> back;
        bool shown = false;
        for (auto& m : forgotten) {
          if (findRemembered(r, m.text) != nullptr) continue;
          shown = shown || m.lastAnswer != 0;
          back.push_back(std::move(m));
        }
        for (auto& m : list) back.push_back(std::move(m));
        if (back.size() > maxRemembered) back.resize(maxRemembered);
        list.swap(back);
        return shown;
      });
  if (!failed.empty()) return {500, failed};
  return {};
}

}  // namespace tf
