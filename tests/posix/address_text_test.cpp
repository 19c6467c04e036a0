/*
 * Checks the text made from a socket address: host and port, with brackets around IPv6 hosts. Two
 * helpers build the address structures from readable text, converting the port to network byte
 * order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform.h"

namespace {

std::string v4Text(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return addressText(&address);
}

std::string v6Text(const char* host, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, host, &address.sin6_addr);
  return addressText(&address);
}

}  // namespace

TEST(AddressText, WritesHostAndPortAsTheLogLinesShowThem) {
  const std::uint32_t loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  EXPECT_EQ(v4Text("127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(v4Text("10.1.2.3", 65535), "10.1.2.3:65535");
  // An IPv4 address mapped into IPv6 reads like a plain IPv4 one, without prefix or brackets.
  EXPECT_EQ(v6Text("::ffff:127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(v6Text("::1", 5000), "[::1]:5000");
  EXPECT_EQ(v6Text("2001:db8::17", 1), "[2001:db8::17]:1");
  EXPECT_EQ(v6Text("fe80::1", 80, loopback), "[fe80::1%lo]:80");
  // A scope without an interface of that index is written as its number.
  EXPECT_EQ(v6Text("fe80::1", 80, 999999), "[fe80::1%999999]:80");
}
