// Which Host and Origin headers the HTTP servers take: any address, the
// names they are told and localhost; never another name, which is how a
// rebinding page reaches a machine.
#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>

#include "host_check.h"

namespace {

TEST(HostCheck, TakesAddressesAndTheNamesItIsToldOnly) {
  // The name is given in mixed case and asked for in lower case below, so its case must not
  // matter.
  const HostCheck hosts({"Seats.Example", "fe80::1"});
  struct Case {
    const char* host;
    bool allowed;
  };
  // A port may follow and does not change the answer. The name has to match whole: seats.example
  // or localhost at the start of a longer name is not enough.
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"127.0.0.1", true},
      {"192.168.1.20:8080", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"seats.example", true},
      {"seats.example:443", true},
      {"attacker.example", false},
      {"seats.example.attacker.example", false},
      {"localhost.attacker.example", false},
      {"", false},
      {":8080", false},
      {"[::1", false},
      {"[::1]x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hosts.allows(c.host), c.allowed);
  }
  // Taken although the constructor was not given it; asked for at run time because it differs
  // between machines.
  EXPECT_TRUE(hosts.allows(boost::asio::ip::host_name())) << "the machine's own name";
}

TEST(HostCheck, TakesAPageOfTheSameHostAndPortOnly) {
  const HostCheck hosts({"seats.example"});
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  // Agreement is not enough: attacker.example matches its own Host and is still refused, because
  // the check does not take that name. Unlike in allows(), the port counts: a page from 8081 is
  // refused on 8080.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"https://seats.example", "seats.example", true},
      {"http://SEATS.example:8080", "seats.example:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://attacker.example", "127.0.0.1:8080", false},
      {"http://attacker.example", "attacker.example", false},
      {"file://", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " for " + c.host);
    EXPECT_EQ(hosts.sameSite(c.origin, c.host), c.same);
  }
}

}  // namespace
