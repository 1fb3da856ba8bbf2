/*
 * Table-driven checks of how addresses are read and written as text. User input is parsed into a
 * request, endpoints are formatted and read back from file text, and networks to sweep are
 * suggested from the machine's interfaces. Rows are run through one function by the loop after
 * their table, and most carry a name that is printed when a check fails. The functions are also
 * checked against each other: written file text must parse to the same list, and every suggested
 * network must be accepted by the request parser as a sweep.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addresses/addresses.h"

namespace tf {
namespace {

// Packs four octets with the first in the highest byte, so ip(192, 168, 1, 40) is 0xC0A80128 and
// adding 1 gives the next address. Octets are not checked; a value above 255 would spill into its
// neighbour.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(AddressRequest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string input;
    // True for the prefix and range forms, even when they hold a single address, such as a /32 or
    // a range from an address to itself. A lone address gives false with the same first and last.
    bool sweep;
    uint32_t first, last;
    // Stays at 80 when the text names no port, and that includes each sweep row.
    uint16_t port;
  };
  // The last row sits exactly on the length limit: 244 spaces and the 12 characters of the address
  // make 256 bytes. The limit therefore counts the input as given, before white space is trimmed.
  const Case cases[] = {
      {"one address", "192.168.1.40", false, ip(192, 168, 1, 40), ip(192, 168, 1, 40), 80},
      {"surrounding white space", " \t192.168.1.40\r\n", false, ip(192, 168, 1, 40), ip(192, 168, 1, 40), 80},
      {"with a port", "192.168.1.40:8080", false, ip(192, 168, 1, 40), ip(192, 168, 1, 40), 8080},
      {"port 1", "10.0.0.1:1", false, ip(10, 0, 0, 1), ip(10, 0, 0, 1), 1},
      {"port 65535", "10.0.0.1:65535", false, ip(10, 0, 0, 1), ip(10, 0, 0, 1), 65535},
      {"port 80 given", "10.0.0.1:80", false, ip(10, 0, 0, 1), ip(10, 0, 0, 1), 80},
      {"zero octets inside", "10.0.0.0", false, ip(10, 0, 0, 0), ip(10, 0, 0, 0), 80},
      {"highest octets", "223.255.255.255", false, ip(223, 255, 255, 255), ip(223, 255, 255, 255), 80},
      {"a /24", "192.168.1.0/24", true, ip(192, 168, 1, 0), ip(192, 168, 1, 255), 80},
      {"host bits ignored", "192.168.1.77/24", true, ip(192, 168, 1, 0), ip(192, 168, 1, 255), 80},
      {"widest prefix /22", "192.168.7.9/22", true, ip(192, 168, 4, 0), ip(192, 168, 7, 255), 80},
      {"/32 is one address swept", "192.168.1.9/32", true, ip(192, 168, 1, 9), ip(192, 168, 1, 9), 80},
      {"/31", "192.168.1.9/31", true, ip(192, 168, 1, 8), ip(192, 168, 1, 9), 80},
      {"range", "192.168.1.10-192.168.1.20", true, ip(192, 168, 1, 10), ip(192, 168, 1, 20), 80},
      {"range of one", "192.168.1.10-192.168.1.10", true, ip(192, 168, 1, 10), ip(192, 168, 1, 10), 80},
      {"range across a /24 boundary", "10.1.0.250-10.1.1.5", true, ip(10, 1, 0, 250), ip(10, 1, 1, 5), 80},
      {"range of 1024", "10.1.0.0-10.1.3.255", true, ip(10, 1, 0, 0), ip(10, 1, 3, 255), 80},
      {"just below loopback", "126.255.255.255", false, ip(126, 255, 255, 255), ip(126, 255, 255, 255), 80},
      {"just above 0/8", "1.0.0.0", false, ip(1, 0, 0, 0), ip(1, 0, 0, 0), 80},
      {"256 bytes in all", std::string(244, ' ') + "192.168.1.40", false, ip(192, 168, 1, 40),
       ip(192, 168, 1, 40), 80},
  };
  for (const auto& c : cases) {
    const AddressRequest r = parseAddressRequest(c.input);
    // An empty error is the only sign of success, so it is checked along with the values.
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.sweep, c.sweep) << c.name;
    EXPECT_EQ(r.first, c.first) << c.name;
    EXPECT_EQ(r.last, c.last) << c.name;
    EXPECT_EQ(r.port, c.port) << c.name;
  }
}

TEST(AddressRequest, Refusals) {
  const std::string notAddress = "not an IPv4 address, address:port, prefix or range";
  const std::string badPort = "the port must be from 1 to 65535";
  // A /22 holds 1024 addresses, the same ceiling that ranges have.
  const std::string badPrefix = "the prefix length must be from 22 to 32";
  const std::string zero = "0.0.0.0/8 is not a usable address";
  const std::string loopback = "127.0.0.0/8 is this computer's loopback, not a controller";
  const std::string multicast = "224.0.0.0/4 holds multicast groups, not controllers";
  const std::string reserved = "240.0.0.0/4 is reserved, not a controller address";
  struct Case {
    const char* name;
    std::string input;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", "", notAddress},
      {"only white space", " \n ", notAddress},
      {"three octets", "192.168.1", notAddress},
      {"five octets", "192.168.1.2.3", notAddress},
      {"octet above 255", "192.168.1.256", notAddress},
      {"leading zero", "192.168.01.2", notAddress},
      {"four-digit octet", "192.168.1.0040", notAddress},
      {"empty octet", "192..1.2", notAddress},
      {"trailing dot", "192.168.1.2.", notAddress},
      {"sign", "+192.168.1.2", notAddress},
      {"host name", "kitchen.local", notAddress},
      {"IPv6", "fe80::1", notAddress},
      {"URL", "http://192.168.1.2/", notAddress},
      {"inner space", "192.168. 1.2", notAddress},
      {"two addresses", "192.168.1.2 192.168.1.3", notAddress},
      {"NUL inside", std::string("192.168.1.2\0", 12), notAddress},
      {"port 0", "192.168.1.2:0", badPort},
      {"port 65536", "192.168.1.2:65536", badPort},
      {"port with leading zero", "192.168.1.2:080", badPort},
      {"empty port", "192.168.1.2:", badPort},
      {"port then more", "192.168.1.2:80/24", badPort},
      {"negative port", "192.168.1.2:-1", badPort},
      {"prefix /21", "192.168.0.0/21", badPrefix},
      {"prefix /0", "192.168.0.0/0", badPrefix},
      {"prefix /33", "192.168.0.0/33", badPrefix},
      {"empty prefix", "192.168.0.0/", badPrefix},
      {"prefix with leading zero", "192.168.1.0/024", badPrefix},
      {"prefix then port", "192.168.1.0/24:80", badPrefix},
      {"range backwards", "192.168.1.20-192.168.1.10", "the range ends before it starts"},
      {"range of 1025", "10.1.0.0-10.1.4.0", "a range holds at most 1024 addresses"},
      {"range with a port", "192.168.1.1-192.168.1.9:80", notAddress},
      {"range with spaces", "192.168.1.1 - 192.168.1.9", notAddress},
      {"half a range", "192.168.1.1-", notAddress},
      {"range end short", "192.168.1.1-9", notAddress},
      {"this network", "0.0.0.0", zero},
      {"inside 0/8", "0.1.2.3", zero},
      {"loopback", "127.0.0.1", loopback},
      {"loopback with port", "127.0.0.1:47521", loopback},
      {"top of loopback", "127.255.255.255", loopback},
      {"range into loopback", "126.255.255.250-127.0.0.3", loopback},
      {"multicast", "224.0.0.251", multicast},
      {"top of multicast", "239.255.255.255", multicast},
      {"prefix in multicast", "239.1.2.0/24", multicast},
      {"reserved", "240.0.0.1", reserved},
      {"range into multicast", "223.255.255.0-224.0.0.10", multicast},
      {"broadcast", "255.255.255.255", "255.255.255.255 is the broadcast address, not a controller"},
      {"prefix holding broadcast", "255.255.255.0/24", reserved},
      {"257 bytes", std::string(245, ' ') + "192.168.1.40", "longer than 256 bytes"},
  };
  for (const auto& c : cases) {
    const AddressRequest r = parseAddressRequest(c.input);
    EXPECT_EQ(r.error, c.reason) << c.name;
  }
}

TEST(EndpointText, PortShownOnlyWhenNot80) {
  struct Case {
    Endpoint at;
    const char* text;
  };
  const Case cases[] = {
      {{ip(192, 168, 1, 40), 80}, "192.168.1.40"},
      {{ip(192, 168, 1, 40), 81}, "192.168.1.40:81"},
      {{ip(10, 0, 0, 0), 65535}, "10.0.0.0:65535"},
      {{ip(255, 255, 255, 255), 1}, "255.255.255.255:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointText(c.at), c.text);
}

TEST(AddressFile, Reading) {
  using List = std::vector<Endpoint>;
  struct Case {
    const char* name;
    std::string text;
    // nullopt means the whole text was refused, and an empty list means a good file without
    // addresses. One bad line is enough for nullopt; the good lines around it are not returned.
    std::optional<List> expected;
  };
  const Case cases[] = {
      {"empty file", "", List{}},
      {"two lines", "192.168.1.40\n192.168.1.41:8080\n",
       List{{ip(192, 168, 1, 40), 80}, {ip(192, 168, 1, 41), 8080}}},
      {"no final newline", "192.168.1.40", List{{ip(192, 168, 1, 40), 80}}},
      {"comments, blank lines, CRLF", "# mine\r\n\r\n  10.0.0.5  \r\n#10.0.0.6\n",
       List{{ip(10, 0, 0, 5), 80}}},
      {"repeat kept once", "10.0.0.5\n10.0.0.5:80\n10.0.0.6\n",
       List{{ip(10, 0, 0, 5), 80}, {ip(10, 0, 0, 6), 80}}},
      {"order kept", "10.0.0.9\n10.0.0.1\n", List{{ip(10, 0, 0, 9), 80}, {ip(10, 0, 0, 1), 80}}},
      {"a line that is no address", "10.0.0.5\nkitchen\n", std::nullopt},
      {"a range is not remembered", "10.0.0.0/24\n", std::nullopt},
      {"a refused address", "127.0.0.1\n", std::nullopt},
      {"binary", std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF# mine\r\n10.0.0.5\r\n", List{{ip(10, 0, 0, 5), 80}}},
      {"byte-order mark before an address",
       "\xEF\xBB\xBF"
       "10.0.0.5\n",
       List{{ip(10, 0, 0, 5), 80}}},
      {"byte-order mark twice",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "10.0.0.5\n",
       std::nullopt},
      {"byte-order mark inside",
       "10.0.0.5\n\xEF\xBB\xBF"
       "10.0.0.6\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAddressFile(c.text), c.expected) << c.name;
}

TEST(AddressFile, HoldsAtMost1024Addresses) {
  std::vector<Endpoint> list;
  for (uint32_t i = 0; i < 1024; ++i)
    list.push_back({ip(10, 0, 0, 0) + i, static_cast<uint16_t>(80 + i % 3)});
  const std::string text = addressFileText(list);
  EXPECT_EQ(parseAddressFile(text), list);
  EXPECT_EQ(parseAddressFile(text + "10.9.9.9\n"), std::nullopt);
  // A repeat does not count against the limit.
  EXPECT_EQ(parseAddressFile(text + "10.0.0.0\n"), list);
}

TEST(AddressFile, WrittenTextReadsBack) {
  const std::vector<Endpoint> list = {{ip(192, 168, 1, 40), 80}, {ip(10, 0, 0, 7), 8080}};
  const std::string text = addressFileText(list);
  // The search starts with a newline, so the first address may not open the text: something the
  // reader skips has to stand on a line before it.
  EXPECT_NE(text.find("\n192.168.1.40\n10.0.0.7:8080\n"), std::string::npos) << text;
  EXPECT_EQ(parseAddressFile(text), list);
  // An empty list must come back as an empty list, not as nullopt, or a file written with no
  // addresses would count as unreadable.
  EXPECT_EQ(parseAddressFile(addressFileText({})), std::vector<Endpoint>{});
}

// Sets up and multicast for every interface, so those flags cannot explain a difference between
// rows. Inside this function the parameter hides the ip() helper above.
InterfaceAddress iface(std::string name, IPv4 ip, uint8_t prefix) {
  InterfaceAddress a;
  a.name = std::move(name);
  a.ip = ip;
  a.prefix = prefix;
  a.up = a.multicast = true;
  return a;
}

// From /22 on, an interface suggests its own network; a wider prefix is narrowed to the /24 around
// the interface's address. Link-local 169.254 addresses suggest nothing, and a network shared by
// two interfaces is listed once, at the place of the first.
TEST(SuggestedNetworks, OnePerInterfaceNetwork) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"/16: the /24 holding the address", {iface("eth0", {172, 16, 5, 77}, 16)}, {"172.16.5.0/24"}},
      {"/8", {iface("eth0", {10, 20, 30, 40}, 8)}, {"10.20.30.0/24"}},
      {"/0", {iface("tun0", {10, 20, 30, 40}, 0)}, {"10.20.30.0/24"}},
      {"/21, one bit short", {iface("eth0", {10, 1, 7, 9}, 21)}, {"10.1.7.0/24"}},
      {"/22: its own network", {iface("eth0", {10, 1, 7, 9}, 22)}, {"10.1.4.0/22"}},
      {"/23", {iface("eth0", {192, 168, 3, 200}, 23)}, {"192.168.2.0/23"}},
      {"/24", {iface("wlan0", {192, 168, 1, 40}, 24)}, {"192.168.1.0/24"}},
      {"/30", {iface("eth0", {10, 0, 0, 6}, 30)}, {"10.0.0.4/30"}},
      {"/32", {iface("ppp0", {100, 64, 1, 2}, 32)}, {"100.64.1.2/32"}},
      {"link-local", {iface("eth0", {169, 254, 3, 4}, 16)}, {}},
      {"link-local beside another",
       {iface("eth0", {169, 254, 3, 4}, 16), iface("eth1", {10, 9, 8, 7}, 24)},
       {"10.9.8.0/24"}},
      {"two interfaces on one network",
       {iface("eth0", {192, 168, 1, 40}, 24), iface("wlan0", {192, 168, 1, 41}, 24)},
       {"192.168.1.0/24"}},
      {"one /16, two of its /24s",
       {iface("eth0", {10, 5, 1, 2}, 16), iface("eth1", {10, 5, 2, 2}, 16)},
       {"10.5.1.0/24", "10.5.2.0/24"}},
      {"in the interfaces' order",
       {iface("wlan0", {192, 168, 9, 4}, 24), iface("eth0", {10, 0, 0, 6}, 30),
        iface("eth1", {10, 0, 0, 5}, 30), iface("eth2", {172, 20, 0, 1}, 12)},
       {"192.168.9.0/24", "10.0.0.4/30", "172.20.0.0/24"}},
      {"an address no request names", {iface("lo1", {127, 0, 0, 2}, 8), iface("eth0", {0, 1, 2, 3}, 24)}, {}},
  };
  for (const auto& c : cases) {
    const auto got = suggestedNetworks(c.interfaces);
    EXPECT_EQ(got, c.expected) << c.name;
    // Each is taken by the add route as it is.
    for (const auto& text : got) {
      const AddressRequest r = parseAddressRequest(text);
      // The sweep flag matters as well as the empty error: a suggestion that had lost its prefix
      // would still parse, but as one address.
      EXPECT_TRUE(r.error.empty() && r.sweep) << c.name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace tf
