#include "bump/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wp::bump {
namespace {

// The tunnel and the plain path build a request's full URL from the browser's CONNECT
// target or Host header. Texts a URL authority cannot hold as they are (an IPv6 literal
// without brackets, an extender prefix, blanks) used to throw out of the request.
TEST(HttpFuzzRegress, SetURLAuthorityTakesAnyBrowserHost) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"app.example.test", "", "https://app.example.test/login"},
      {"app.example.test", "8443", "https://app.example.test:8443/login"},
      {"::1", "", "https://[::1]/login"},
      {"2001:db8::1", "8443", "https://[2001:db8::1]:8443/login"},
      {"127.0.0.1", "", "https://127.0.0.1/login"},
      {"ext1/app.example.test", "", "https://ext1%2Fapp.example.test/login"},
      {"a b@c", "443", "https://a%20b%40c:443/login"},
      {"", "", "https:///login"},
      {"host", "12x", "https://host/login"},
  };
  for (const auto& c : cases) {
    auto u = boost::urls::url(boost::urls::parse_uri_reference("/login").value());
    u.set_scheme("https");
    EXPECT_NO_THROW(SetURLAuthority(u, c.host, c.port)) << c.host;
    EXPECT_EQ(std::string(u.buffer()), c.want) << c.host;
  }
}

}  // namespace
}  // namespace wp::bump
