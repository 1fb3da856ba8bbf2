// The socket options of src/platform on loopback sockets: the local
// listener's port is its own, the mDNS port is shared.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "portable.h"

namespace tf {
namespace {

using test::Socket;

// Closes the socket when the test ends.
struct Sock {
  Socket s;
  explicit Sock(int type) : s(socket(AF_INET, type, 0)) {}
  ~Sock() {
    if (s != test::noSocket) test::closeSocket(s);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

bool bindTo(Socket s, uint16_t port) {
  const sockaddr_in sa = loopback(port);
  return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

uint16_t portOf(Socket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Another program asking to share the listener's port (SO_REUSEADDR, which
// on Windows binds beside a listener that did not take its port exclusively)
// is refused.
TEST(Platform, OwnPortIsNotShared) {
  Sock own(SOCK_STREAM);
  ASSERT_NE(own.s, test::noSocket);
  ASSERT_FALSE(setOwnPort(static_cast<NativeSocket>(own.s)));
  ASSERT_TRUE(bindTo(own.s, 0));
  ASSERT_EQ(listen(own.s, 16), 0);

  Sock other(SOCK_STREAM);
  ASSERT_EQ(test::setIntOption(other.s, SOL_SOCKET, SO_REUSEADDR, 1), 0);
  EXPECT_FALSE(bindTo(other.s, portOf(own.s))) << "a second socket was bound to the listener's port";
}

// Two sockets with the shared-port option bind the same UDP port, as the
// group listener does beside other mDNS responders.
TEST(Platform, SharedPortIsShared) {
  Sock first(SOCK_DGRAM);
  Sock second(SOCK_DGRAM);
  ASSERT_FALSE(setSharedPort(static_cast<NativeSocket>(first.s)));
  ASSERT_FALSE(setSharedPort(static_cast<NativeSocket>(second.s)));
  ASSERT_TRUE(bindTo(first.s, 0));
  EXPECT_TRUE(bindTo(second.s, portOf(first.s)));
}

#if defined(_WIN32)
// Windows applies IP_MULTICAST_LOOP on the receiving side: a group member
// that turned it off would not hear a controller emulator on this computer.
TEST(Platform, GroupMemberHearsThisComputersMulticast) {
  Sock member(SOCK_DGRAM);
  ASSERT_TRUE(bindTo(member.s, 0));
  ASSERT_FALSE(joinGroup(static_cast<NativeSocket>(member.s), {224, 0, 0, 251}, {127, 0, 0, 1}));
  DWORD loop = 0;
  int size = sizeof loop;
  ASSERT_EQ(getsockopt(member.s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<char*>(&loop), &size), 0);
  EXPECT_EQ(loop, 1U);
}
#endif

}  // namespace
}  // namespace tf
