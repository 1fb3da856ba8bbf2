// libFuzzer target: the info fetch's reading of replies (heads, 1xx replies,
// the body's framing, redirects) against a loopback server that plays back
// the input. The input after its first byte is split at each "\0\0" into the
// replies of successive connections; each is sent in pieces of (first byte %
// 16 + 1) bytes. Aborts when the batch gives more than one answer, makes more
// than the first request and ten redirects, or keeps text that is not valid
// UTF-8; the run's -timeout catches a batch that does not end.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checks.h"
#include "info/info.h"
#include "own_network.h"

namespace {

struct Script {
  std::mutex mu;
  std::vector<std::string> replies;
  size_t step = 1;
  size_t connections = 0;
};

Script script;
uint16_t serverPort = 0;

void serve(int listener) {
  for (;;) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string reply;
    size_t step = 1;
    {
      std::lock_guard lock(script.mu);
      if (script.connections < script.replies.size()) reply = script.replies[script.connections];
      ++script.connections;
      step = script.step;
    }
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t at = 0; at < reply.size(); at += step) {
      const std::string_view piece = std::string_view(reply).substr(at, step);
      if (send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    }
    shutdown(c, SHUT_WR);
    close(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enterOwnNetwork("info_reply_fuzz");
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    std::abort();
  serverPort = ntohs(sa.sin_port);
  std::thread(serve, listener).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> replies;
  while (replies.size() < 12) {
    const size_t cut = rest.find(std::string_view("\0\0", 2));
    replies.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  {
    std::lock_guard lock(script.mu);
    script.replies = std::move(replies);
    script.step = data[0] % 16 + 1;
    script.connections = 0;
  }
  int answers = 0;
  const tf::infoQuery query{tf::infoURL("127.0.0.1", serverPort), [&](const tf::infoReply& reply) {
                              ++answers;
                              fuzz::checkReplyText(reply);
                            }};
  tf::fetchInfoDocuments({&query, 1});
  if (answers > 1) std::abort();
  std::lock_guard lock(script.mu);
  if (script.connections > 11) std::abort();
  return 0;
}
