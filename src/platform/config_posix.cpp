// The user's configuration folder and the atomic replacement of a file in it;
// the same calls on Linux and macOS.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace tf {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// $HOME, or the home folder of the user's account when it is not set.
fs::path homeFolder() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes the environment
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// Creates each missing folder of `dir`, readable only by the user.
std::error_code makeFolders(const fs::path& dir) {
  fs::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
  }
  return {};
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes a file's data to the disk itself, not only to the drive's cache
// where the system allows it.
std::error_code flushToDisk(int fd) {
#if defined(__APPLE__)
  if (fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (fsync(fd) != 0) return lastError();
  return {};
}

}  // namespace

fs::path addressesPath() {
#if defined(__APPLE__)
  const fs::path home = homeFolder();
  if (home.empty()) return {};
  return home / "Library" / "Application Support" / "Tavorinex Finder" / "addresses";
#else
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules say.
  fs::path config;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes the environment
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const fs::path home = homeFolder();
    if (home.empty()) return {};
    config = home / ".config";
  }
  return config / "tavorinex-finder" / "addresses";
#endif
}

std::error_code replaceFile(const fs::path& path, std::string_view contents) {
  const fs::path dir = path.parent_path();
  if (auto ec = makeFolders(dir)) return ec;

  // mkstemp makes the file with mode 0600, under a name no one else holds.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return lastError();
  std::error_code ec = writeAll(fd, contents);
  if (!ec && fchmod(fd, S_IRUSR | S_IWUSR) != 0) ec = lastError();
  if (!ec) ec = flushToDisk(fd);
  if (close(fd) != 0 && !ec) ec = lastError();
  if (!ec && rename(temp.c_str(), path.c_str()) != 0) ec = lastError();
  if (ec) {
    unlink(temp.c_str());
    return ec;
  }
  // The rename itself is on the disk once the folder is flushed.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return {};
}

}  // namespace tf
