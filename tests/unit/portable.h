// What the unit tests need from the system, the same on Linux, macOS and
// Windows: plain TCP sockets for the test servers and the environment.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

namespace tf::test {

#if defined(_WIN32)
using Socket = SOCKET;
inline const Socket noSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) { closesocket(s); }
inline void shutdownSocket(Socket s) { shutdown(s, SD_BOTH); }
// Winsock works once started; Asio starts it as well, but the test servers
// may open a socket first.
inline const bool winsockStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
// No SIGPIPE on Windows: a write to a closed connection fails.
constexpr int noSignal = 0;
inline void setEnv(const char* name, const char* value) { _putenv_s(name, value); }
inline void unsetEnv(const char* name) { _putenv_s(name, ""); }
#else
using Socket = int;
inline const Socket noSocket = -1;
inline void closeSocket(Socket s) { close(s); }
inline void shutdownSocket(Socket s) { shutdown(s, SHUT_RDWR); }
#if defined(MSG_NOSIGNAL)
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0;
#endif
inline void setEnv(const char* name, const char* value) { setenv(name, value, 1); }
inline void unsetEnv(const char* name) { unsetenv(name); }
#endif

// setsockopt with an int value, as both systems take it.
inline int setIntOption(Socket s, int level, int name, int value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace tf::test
