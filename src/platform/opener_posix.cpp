#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/platform.h"

extern char** environ;

namespace tf {

namespace {
#if defined(__APPLE__)
constexpr const char* opener = "open";
#else
constexpr const char* opener = "xdg-open";
#endif

// The opener's path through the search path (posix_spawnp would also run a
// file without its execute bit as a shell script).
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing sets it
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// What the child gets besides the arguments: standard streams on the null
// device, no other descriptor of this process (its sockets would keep the
// port and the group after it has ended), SIGPIPE as the default and no
// blocked signal. The open-file limit is the one the process started with:
// the caller raises it only afterwards.
struct SpawnSetup {
  posix_spawn_file_actions_t files{};
  posix_spawnattr_t attr{};
  bool haveFiles = posix_spawn_file_actions_init(&files) == 0;
  bool haveAttr = posix_spawnattr_init(&attr) == 0;
  bool ready = haveFiles && haveAttr && describe();

  ~SpawnSetup() {
    if (haveAttr) posix_spawnattr_destroy(&attr);
    if (haveFiles) posix_spawn_file_actions_destroy(&files);
  }
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

 private:
  bool describe() {
    sigset_t none;
    sigset_t pipeOnly;
    sigemptyset(&none);
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    // Every descriptor not named below is closed in the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    return posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&files, 1, 2) == 0 &&
#if !defined(__APPLE__)
           posix_spawn_file_actions_addclosefrom_np(&files, 3) == 0 &&
#endif
           posix_spawnattr_setsigdefault(&attr, &pipeOnly) == 0 &&
           posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setflags(&attr, flags) == 0;
  }
};

}  // namespace

void openBrowser(const std::string& url) {
  const std::string path = findOnPath(opener);
  if (path.empty()) return;
  std::string arg0 = opener;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const SpawnSetup setup;
  if (!setup.ready) return;
  // posix_spawn, not fork: the child shares this process's memory until it
  // has started the opener, so nothing of a multi-threaded process is copied
  // and no page of it is made copy-on-write.
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &setup.files, &setup.attr, argv, environ) != 0) return;
  // Reap the opener when it ends so that no zombie stays behind.
  // No thread to spare: the ended opener stays a zombie until this process ends.
  (void)runDetached([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace tf
