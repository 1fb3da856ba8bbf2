// Per-operating-system pieces: the desktop's URL opener, the interface list,
// the multicast socket options and the open-file limit. Linux and macOS share
// the POSIX calls (the *_posix.cpp files, with #if where they differ); another
// system needs its own versions of these functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tf {

// Starts the desktop's URL opener on `url` ("xdg-open" on Linux, "open" on
// macOS, the shell's "open" verb on Windows) with standard streams on the
// null device and none of this process's sockets, and returns once it has
// started. A failure, including a missing opener, is ignored; the child is
// reaped.
void openBrowser(const std::string& url);

// A socket as the system's calls take it (Asio's native_handle()).
#if defined(_WIN32)
using NativeSocket = uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

using IPv4 = std::array<uint8_t, 4>;

struct InterfaceAddress {
  std::string name;  // as the system reports it, e.g. "en0"
  IPv4 ip{};
  uint8_t prefix = 32;  // length of the subnet mask, 0 to 32
  // The interface's state.
  bool up = false;
  bool loopback = false;
  bool multicast = false;
};

// The IPv4 addresses (4-byte or IPv4-mapped) of every named interface, with
// their masks, in the system's order of interfaces and then of addresses.
// Empty when the system cannot list its interfaces.
std::vector<InterfaceAddress> listInterfaces();

// The first IPv4 address the system lists for the interface `name`,
// link-local included. Fails when there is no such interface or it has none.
std::error_code firstAddress(const std::string& name, IPv4& out);

// On an open UDP socket: outgoing multicast through `ip`, multicast TTL 255.
// Each option that cannot be set keeps the system's default.
void setMulticastOptions(NativeSocket fd, const IPv4& ip);

// Whether a UDP socket bound to a multicast group's address hears only
// datagrams sent to that group (Linux, macOS). Where it cannot be bound so,
// a group listener binds the wildcard address and hears unicast as well.
#if defined(_WIN32)
inline constexpr bool groupBindable = false;
#else
inline constexpr bool groupBindable = true;
#endif

// Before bind: lets several sockets share one UDP port.
std::error_code setSharedPort(NativeSocket fd);

// Before bind: a listening TCP socket that no other program can bind beside
// (exclusive on Windows, where SO_REUSEADDR would let one take the port over)
// and that takes its port again at once after an earlier instance ended.
std::error_code setOwnPort(NativeSocket fd);

// On a bound UDP socket: outgoing multicast through `ip`, no loopback of its
// own multicast, and membership of `group` on the interface with address `ip`.
std::error_code joinGroup(NativeSocket fd, const IPv4& group, const IPv4& ip);

// Runs `task` on a thread of its own and returns at once; false when no
// thread can be started. A failure of the task ends only the task, after
// `failed` (if given) has cleaned up.
bool runDetached(std::function<void()> task, std::function<void()> failed = {});

// Lets a write to a closed connection fail with an error instead of ending
// the process (SIGPIPE ignored; Windows has no such signal).
void ignoreBrokenPipes();

// Raises the soft limit on open files to the hard limit: one info batch
// holds a connection per controller at once. Failure leaves the limit as it
// is. Windows has no such limit: nothing to do there. A program started
// afterwards inherits the raised limit, which a browser must not get: the
// page is opened before this is called.
void raiseOpenFileLimit();

// Keeps the allocator to one heap for all threads. Each thread's own heap
// would keep the peak of an info batch (run on a scan thread) resident beside
// the others; one heap roughly halves the peak with 1000 controllers. glibc
// only; elsewhere nothing to do.
void useOneHeap();

// The file that remembers the controllers added by address, in the user's
// configuration folder: $XDG_CONFIG_HOME/tavorinex-finder/addresses on Linux
// (~/.config when XDG_CONFIG_HOME is unset or relative), ~/Library/
// Application Support/Tavorinex Finder/addresses on macOS, %APPDATA%\Tavorinex
// Finder\addresses on Windows. Empty when no such folder can be named.
std::filesystem::path addressesPath();

// Replaces the file at `path` by one holding `contents`, so that a crash or a
// power loss leaves either the old file or the new one whole: a temporary file
// in the same folder, readable only by the user, flushed to the disk, then
// renamed over `path`. Missing folders are made, for the user only.
std::error_code replaceFile(const std::filesystem::path& path, std::string_view contents);

}  // namespace tf
