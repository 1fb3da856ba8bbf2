// Pieces of the shell shared between its own files (not used elsewhere).
#pragma once

#include <memory>

#include "app/app.h"

namespace tf {

// The HTTP server: its socket, its connections and the I/O they run on.
struct Server;
// Binds 127.0.0.1 on listenPort with SO_REUSEADDR; null when the port is taken,
// with `refused` set when the system denied it outright (access denied) rather
// than found it in use.
std::shared_ptr<Server> openServer(bool& refused);
// Serves the route table on the server's socket from `threads` background threads;
// false when they cannot all be started.
bool startServer(const std::shared_ptr<Server>& server, Api& api, unsigned threads);
// Asks the instance holding the port to quit (POST "/api/quit", empty
// text/plain body) and waits at most 2 s for its answer; the outcome does
// not matter.
void requestQuit();
// Whether `body` has the form of this program's "/api/devices" reply.
bool isDeviceListReply(std::string_view body);
// Whether the holder of the port answers "/api/devices" (within 2 s) as this
// program does, i.e. is an instance of it.
bool holderIsFinder();
// Ends the process with status 0 after 100 ms, from a background task.
void exitSoon();

// The end of every scan cycle: one info batch that asks the mDNS devices and
// the controllers known by address, then the lists of those that answer.
void askControllers(State& st);

}  // namespace tf
