// Per-operating-system pieces: the desktop's URL opener, the interface list,
// the multicast socket options and the open-file limit. Linux and macOS share
// the POSIX calls (the *_posix.cpp files, with #if where they differ); another
// system needs its own versions of these functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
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

// One of the program's interface addresses with its subnet.
struct Subnet {
  IPv4 ip{};
  uint8_t prefix = 32;  // mask length, 0 to 32
};

// Whether a datagram from `from` can come from the local link: an address in
// one of `subnets`, or link-local (169.254.0.0/16). Datagrams from elsewhere
// are dropped unread, so that no host beyond a router can feed the tables.
bool onLink(const IPv4& from, std::span<const Subnet> subnets);

// The IPv4 addresses (4-byte or IPv4-mapped) of every named interface, with
// their masks, in the system's order of interfaces and then of addresses.
// Empty when the system cannot list its interfaces.
std::vector<InterfaceAddress> listInterfaces();

// The IPv4 addresses of the interfaces that are up, not loopback and
// multicast-capable, in the system's order; link-local 169.254/16 left out.
// Discovery asks through these, and a search of the local network is
// offered for them.
std::vector<InterfaceAddress> usableInterfaces();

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

// On a bound UDP socket: outgoing multicast through `ip`, and membership of
// `group` on the interface with address `ip`. Where the option acts on the
// sending side (Linux, macOS), no loopback of the socket's own multicast;
// Windows applies it on the receiving side, where it would drop multicast
// from every program on this computer, so there it keeps its default.
std::error_code joinGroup(NativeSocket fd, const IPv4& group, const IPv4& ip);

// Runs `task` on a thread of its own and returns at once; false when no
// thread can be started. A failure of the task ends only the task, after
// `failed` (if given) has cleaned up.
bool runDetached(std::function<void()> task, std::function<void()> failed = {});

// On an open UDP socket: an ICMP error that answers one of its datagrams is
// not reported by a later receive (Windows' SIO_UDP_CONNRESET and
// SIO_UDP_NETRESET turned off). Elsewhere nothing to do: an unconnected
// socket there hears of no such error.
void ignoreIcmpErrors(NativeSocket fd);

// What one receive on a non-blocking UDP socket gave.
enum class Receive {
  datagram,  // `size` bytes and the sender are filled in
  none,      // nothing has arrived
  skipped,   // an error left by an ICMP message (reset, refused, network
             // reset): about an earlier datagram, not this socket; read on
  failed,    // any other error, e.g. the socket was closed
};
struct Received {
  Receive outcome = Receive::none;
  size_t size = 0;
  IPv4 from{};
  uint16_t port = 0;
};
// Takes one datagram off the socket into `buffer`. One longer than the
// buffer is cut to its size, on every system (Windows reports it as an
// error, with the buffer filled).
Received receiveDatagram(NativeSocket fd, std::span<uint8_t> buffer);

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

// Diagnostics: one line (without its newline) for whoever looks into a
// failure. On stderr, except on Windows, where a program started from the
// Start menu has none: there the lines go to %LOCALAPPDATA%\Tavorinex
// Finder\diagnostics.txt, which each start empties (startDiagnostics) and
// which grows to 64 KiB at most.
void diagnostic(std::string_view line);
// Called once at start: on Windows removes the previous run's diagnostics.
void startDiagnostics();

// A failure that keeps the program from starting: a diagnostic and, on
// Windows, where nobody reads stderr, a message box as well.
void startFailure(std::string_view line);

// The system refused the local port `port` outright (access denied: on
// Windows, a range reserved by Hyper-V, WSL or Docker holds it): says so as
// startFailure does, on Windows with the command that lists those ranges.
void portRefused(uint16_t port);

}  // namespace tf
