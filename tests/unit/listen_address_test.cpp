// The listener's choice among the addresses its host resolves to, whatever this machine's
// own /etc/hosts lists for localhost, and how an address is written in the log.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "listener.hpp"

namespace qm {
namespace {

// Builds the socket address for a numeric text, trying IPv4 first and IPv6 when that does not
// parse. Text that is neither fails the running test but still returns an address. The port is
// given in host order and stored in network order.
SocketAddress address(const char* text, std::uint16_t port = 0) {
  SocketAddress address;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
  }
  return address;
}

TEST(ListenAddress, FirstIpv4AddressElseFirstAddress) {
  struct Case {
    const char* name;
    std::vector<const char*> resolved;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {"IPv6 first", {"::1", "127.0.0.1", "127.0.1.1"}, "127.0.0.1:0"},
      {"IPv4 first", {"127.0.0.1", "::1"}, "127.0.0.1:0"},
      {"IPv4 only", {"127.0.1.1", "127.0.0.1"}, "127.0.1.1:0"},
      {"IPv6 only", {"fe80::1", "::1"}, "[fe80::1]:0"},
      {"nothing resolved", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SocketAddress> resolved;
    for (const char* text : c.resolved) resolved.push_back(address(text));
    auto chosen = choose_listen_address(resolved);
    // An empty list must give no choice, and there is then no text to compare.
    if (!c.chosen) {
      EXPECT_FALSE(chosen.has_value());
      continue;
    }
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->text(), c.chosen);
  }
}

TEST(ListenAddress, TextIsHostAndPortWithIpv6InBrackets) {
  EXPECT_EQ(address("127.0.0.1", 52064).text(), "127.0.0.1:52064");
  EXPECT_EQ(address("::1", 8080).text(), "[::1]:8080");
  // An IPv4-mapped address remains IPv6, so it keeps its brackets and dotted ending.
  EXPECT_EQ(address("::ffff:10.0.0.1", 1).text(), "[::ffff:10.0.0.1]:1");
}

}  // namespace
}  // namespace qm
