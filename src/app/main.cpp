#include "app/app.h"
#include "platform/platform.h"

int main() {
  // A write to a closed connection must end that connection, not the process.
  tf::ignoreBrokenPipes();
  tf::useOneHeap();
  static tf::State state;
  tf::runFinder(state);
  return 0;
}
