#include "util/hostport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wp::hostport {
namespace {

using namespace std::string_literals;

// An address text with a NUL inside is not an address: the part before the NUL must not
// pass for the whole (the host would be canonicalised to a different target).
TEST(HostPortFuzzRegress, NulInsideAddressText) {
  const std::string cases[] = {"2401:db4::\0"s "32", "1.2.3.4\0evil.test"s, "::1\0"s, "\0"s "1.2.3.4"};
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseIP(text).has_value());
    EXPECT_FALSE(CanonicalIP(text).has_value());
    EXPECT_FALSE(ParseCIDR(text + "/8").ok());
    EXPECT_FALSE(NewIPFilter(false, false, text).ok());
  }
  auto hp = Parse("1.2.3.4\0evil.test:443"s);
  EXPECT_EQ(hp.host, "1.2.3.4\0evil.test"s);
  EXPECT_EQ(hp.port, "443");
}

}  // namespace
}  // namespace wp::hostport
