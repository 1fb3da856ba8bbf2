#include <string_view>

#include "app/app.h"
#include "app/lifecycle.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // "--quit": asks a running instance to end and returns once it has
  // answered, as installers do before replacing or removing the program.
  if (argc == 2 && std::string_view(argv[1]) == "--quit") {
    tf::requestQuit();
    return 0;
  }
  tf::startDiagnostics();
  // A write to a closed connection must end that connection, not the process.
  tf::ignoreBrokenPipes();
  tf::useOneHeap();
  static tf::State state;
  tf::runFinder(state);
  return 0;
}
