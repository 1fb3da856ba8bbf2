// Pieces of the shell shared between its own files (not used elsewhere).
#pragma once

#include <memory>

#include "app/app.h"

namespace tf {

struct Listener;
// Binds 127.0.0.1:47521 with SO_REUSEADDR; null when the port is taken.
std::shared_ptr<Listener> openListener();
// Serves the route table on the listener from `threads` background threads.
void startServer(const std::shared_ptr<Listener>& listener, Api& api, unsigned threads);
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

// Controllers added by address.
// Remembers the addresses of the file at `path` and keeps later changes there
// (unless it was bad and could not be moved aside).
void loadAddresses(State& st, const std::filesystem::path& path);
// Writes the remembered addresses to their file, if they have one.
void saveAddresses(State& st);
// Why a change to the remembered addresses was not made: the reply's status
// and a one-line reason; status 0 when it was made.
struct Refusal {
  unsigned status = 0;
  std::string reason;
};
// One address is remembered, saved and asked at once on a task of its own; a
// prefix or range is queued for the sweeper. Refused with 400 when the list
// or the sweep queue is full or no sweep can be started, with 500 when the list cannot be saved (the
// address is then not remembered).
Refusal addAddress(State& st, const AddressRequest& request);
// Forgets the address listed as `text` and saves the list. Refused with 404
// when none is, with 500 when the list cannot be saved (the address is then
// kept).
Refusal forgetAddress(State& st, std::string_view text);

}  // namespace tf
