// Controllers added by address: the remembered-address file.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/app.h"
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
    (void)std::fprintf(stderr, "tavorinex-finder: could not read the address list %s; kept it as %s\n",
                       path.string().c_str(), aside->string().c_str());
  } else {
    out.writable = false;
    (void)std::fprintf(stderr,
                       "tavorinex-finder: could not read the address list %s nor move it aside; "
                       "addresses added now will not be kept\n",
                       path.string().c_str());
  }
  return out;
}

std::error_code writeAddressFile(const fs::path& path, std::span<const Endpoint> list) {
  return replaceFile(path, addressFileText(list));
}

}  // namespace tf
