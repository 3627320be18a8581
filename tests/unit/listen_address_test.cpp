// The listener's choice among the addresses its host resolves to, whatever this machine's
// own /etc/hosts lists for localhost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content_server.hpp"

namespace qm {
namespace {

using boost::asio::ip::make_address;

TEST(ListenAddress, FirstIpv4AddressElseFirstAddress) {
  struct Case {
    const char* name;
    std::vector<const char*> resolved;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {"IPv6 first", {"::1", "127.0.0.1", "127.0.1.1"}, "127.0.0.1"},
      {"IPv4 first", {"127.0.0.1", "::1"}, "127.0.0.1"},
      {"IPv4 only", {"127.0.1.1", "127.0.0.1"}, "127.0.1.1"},
      {"IPv6 only", {"fe80::1", "::1"}, "fe80::1"},
      {"nothing resolved", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<boost::asio::ip::address> resolved;
    for (const char* text : c.resolved) resolved.push_back(make_address(text));
    auto chosen = choose_listen_address(resolved);
    if (!c.chosen) {
      EXPECT_FALSE(chosen.has_value());
      continue;
    }
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, make_address(c.chosen));
  }
}

}  // namespace
}  // namespace qm
