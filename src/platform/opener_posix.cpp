#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "platform/posix.h"

extern char** environ;

namespace tf {

namespace {
#if defined(__APPLE__)
constexpr const char* opener = "open";
#else
constexpr const char* opener = "xdg-open";
#endif

// The opener's path through the search path, looked up before the fork: the
// child may only make plain system calls.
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

// Closes every descriptor from `first` up.
void closeFrom(int first) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  closefrom(first);
#else
  const long last = sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (last > 0 ? last : 10240); ++fd) close(fd);
#endif
}

}  // namespace

void openBrowser(const std::string& url) {
  const std::string path = findOnPath(opener);
  if (path.empty()) return;
  std::string arg0 = opener;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const auto limit = startingOpenFileLimit();
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The opener, and the
    // browser it may start, get what a program started from the desktop
    // gets: standard streams on the null device, no socket of this process
    // (they would keep the port and the group after it has ended), SIGPIPE
    // as the default, and the open-file limit this process started with.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    closeFrom(3);
    (void)signal(SIGPIPE, SIG_DFL);
    if (limit) setrlimit(RLIMIT_NOFILE, &*limit);
    execve(path.c_str(), argv, environ);
    _exit(127);
  }
  // Reap the opener when it ends so that no zombie stays behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the ended opener stays a zombie until this process ends.
  }
}

}  // namespace tf
