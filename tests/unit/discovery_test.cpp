#include <gtest/gtest.h>

#include <vector>

#include "discovery/discovery.h"

namespace tf {
namespace {

TEST(OnLink, SubnetsOfTheInterfacesAndLinkLocal) {
  const std::vector<Subnet> home = {{{192, 168, 1, 20}, 24}, {{10, 231, 0, 2}, 16}};
  struct Case {
    const char* name;
    std::vector<Subnet> subnets;
    IPv4 from;
    bool accepted;
  };
  const Case cases[] = {
      {"a neighbour on the first subnet", home, {192, 168, 1, 57}, true},
      {"the subnet's first address", home, {192, 168, 1, 0}, true},
      {"the subnet's last address", home, {192, 168, 1, 255}, true},
      {"one past the /24", home, {192, 168, 2, 1}, false},
      {"a neighbour on the second subnet", home, {10, 231, 255, 254}, true},
      {"one past the /16", home, {10, 232, 0, 1}, false},
      {"this host's own address", home, {192, 168, 1, 20}, true},
      {"a public address", home, {203, 0, 113, 9}, false},
      {"link-local, on no subnet", home, {169, 254, 3, 4}, true},
      {"link-local edge", home, {169, 254, 255, 255}, true},
      {"next to link-local", home, {169, 255, 0, 1}, false},
      {"no interfaces: only link-local", {}, {192, 168, 1, 57}, false},
      {"no interfaces, link-local", {}, {169, 254, 0, 1}, true},
      {"a /32 holds only itself", {{{10, 0, 0, 5}, 32}}, {10, 0, 0, 5}, true},
      {"a /32, the next address", {{{10, 0, 0, 5}, 32}}, {10, 0, 0, 4}, false},
      {"a /0 holds everything", {{{10, 0, 0, 5}, 0}}, {8, 8, 8, 8}, true},
      {"a /1", {{{10, 0, 0, 5}, 1}}, {127, 255, 0, 1}, true},
      {"a /1, the other half", {{{10, 0, 0, 5}, 1}}, {128, 0, 0, 1}, false},
      {"a /31", {{{10, 0, 0, 4}, 31}}, {10, 0, 0, 5}, true},
      {"a prefix past 32 counts as 32", {{{10, 0, 0, 5}, 40}}, {10, 0, 0, 4}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(onLink(c.from, c.subnets), c.accepted) << c.name;
}

}  // namespace
}  // namespace tf
