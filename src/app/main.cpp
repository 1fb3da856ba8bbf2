#include <csignal>

#include "app/app.h"
#include "platform/platform.h"

int main() {
  // A write to a closed connection must end that connection, not the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  tf::raiseOpenFileLimit();
  tf::useOneHeap();
  static tf::State state;
  tf::runFinder(state);
  return 0;
}
