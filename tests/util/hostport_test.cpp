/*
 * Table tests for the host:port helpers. They cover splitting off an extender prefix, parsing and
 * joining host and port, canonical IP text, and building an IP blacklist filter from a comma list.
 */
#include "util/hostport.hpp"

#include <gtest/gtest.h>

namespace wp::hostport {
namespace {

// The text before the first '/' becomes the prefix, unless it is empty or, as in host:80/path, a
// ':' comes before the '/'. Everything after that slash is the rest.
TEST(HostPort, ParseExtenderPrefix) {
  struct Case { const char* in; const char* prefix; const char* rest; };
  const Case cases[] = {
      {"ext1/db.example.test:5432", "ext1", "db.example.test:5432"},
      {"host:80/path", "", "host:80/path"},
      {"/host", "", "/host"},
      {"host", "", "host"},
      {"ext1/", "ext1", ""},
      {"a/b/c:1", "a", "b/c:1"},
  };
  for (const auto& c : cases) {
    auto p = ParseExtenderPrefix(c.in);
    EXPECT_EQ(p.prefix, c.prefix) << c.in;
    EXPECT_EQ(p.rest, c.rest) << c.in;
  }
}

// A port is split off at the last ':' only when a number follows, so example.test:http and
// example.test: stay whole hosts. Text that is itself an IP address, like ::1, is not split at
// all. IP hosts come back canonical, with IPv4-mapped addresses as dotted IPv4, and any prefix
// stays on the host.
TEST(HostPort, Parse) {
  struct Case { const char* in; const char* host; const char* port; };
  const Case cases[] = {
      {"10.0.0.5:443", "10.0.0.5", "443"},
      {"::1", "::1", ""},
      {"[::1]:8080", "::1", "8080"},
      {"ext1/10.0.0.5:22", "ext1/10.0.0.5", "22"},
      {"example.test", "example.test", ""},
      {"example.test:", "example.test:", ""},
      {"example.test:http", "example.test:http", ""},
      {"[::1]", "::1", ""},
      {"[2001:DB8:0:0:0:0:0:1]:443", "2001:db8::1", "443"},
      {"::ffff:10.1.2.3", "10.1.2.3", ""},
      {"[::ffff:10.1.2.3]:80", "10.1.2.3", "80"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", ""},
      {"ext1/[fe80:0:0:0:0:0:0:1]:9", "ext1/fe80::1", "9"},
      {"a:b:c:80", "a:b:c", "80"},
      {"[]:80", "[]", "80"},
  };
  for (const auto& c : cases) {
    auto hp = Parse(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

// Join canonicalises IP hosts first and brackets IPv6 hosts only when a port follows. Any prefix
// stays in front of the bracket.
TEST(HostPort, Join) {
  struct Case { const char* host; const char* port; const char* out; };
  const Case cases[] = {
      {"10.0.0.5", "22", "10.0.0.5:22"},
      {"::1", "80", "[::1]:80"},
      {"[::1]", "80", "[::1]:80"},
      {"[::1]", "", "::1"},
      {"ext1/10.0.0.5", "22", "ext1/10.0.0.5:22"},
      {"ext1/::1", "22", "ext1/[::1]:22"},
      {"example.test", "443", "example.test:443"},
      {"example.test", "", "example.test"},
      {"0:0:0:0:0:0:0:1", "443", "[::1]:443"},
      {"::ffff:192.0.2.1", "443", "192.0.2.1:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.host, c.port), c.out) << c.host << " " << c.port;
}

// Only plain addresses pass: leading zeros in IPv4, short IPv4, zones and host names all fail. The
// longest zero run becomes '::', the first one wins on a tie, and a single zero group is written
// out. IPv4-mapped IPv6 becomes dotted IPv4.
TEST(HostPort, CanonicalIP) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},   // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},         // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"1::", "1::"},
      {"::ffff:0a00:0001", "10.0.0.1"},
      {"::1%eth0", nullptr},
      {"host", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalIP(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(HostPort, IPFilter) {
  auto f = NewIPFilter(true, true, "10.0.0.0/8, 192.168.1.1");
  ASSERT_TRUE(f.ok()) << f.err.message();
  EXPECT_TRUE(f->allowLoopBack);
  EXPECT_TRUE(f->allowHostInterfaceAddrs);
  ASSERT_EQ(f->blacklist.size(), 2u);
  EXPECT_EQ(f->blacklist[0].String(), "10.0.0.0/8");
  EXPECT_EQ(f->blacklist[1].String(), "192.168.1.1/32");
  EXPECT_TRUE(f->blacklist[0].Contains(*ParseIP("10.200.3.4")));
  EXPECT_FALSE(f->blacklist[0].Contains(*ParseIP("11.0.0.1")));
  EXPECT_TRUE(f->blacklist[1].Contains(*ParseIP("192.168.1.1")));
  EXPECT_FALSE(f->blacklist[1].Contains(*ParseIP("192.168.1.2")));

  auto v6 = NewIPFilter(false, false, "2001:db8::/32,::1");
  ASSERT_TRUE(v6.ok()) << v6.err.message();
  EXPECT_EQ(v6->blacklist[0].String(), "2001:db8::/32");
  EXPECT_EQ(v6->blacklist[1].String(), "::1/128");
  EXPECT_TRUE(v6->blacklist[0].Contains(*ParseIP("2001:db8:1::5")));

  auto masked = NewIPFilter(true, true, "10.1.2.3/16");
  ASSERT_TRUE(masked.ok());
  EXPECT_EQ(masked->blacklist[0].String(), "10.1.0.0/16");

  auto empty = NewIPFilter(true, true, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->blacklist.empty());

  // An entirely empty string gives an empty list. An empty item, as after a trailing comma, is an
  // error naming that trimmed item.
  struct Bad { const char* in; const char* err; };
  const Bad bad[] = {
      {"10.0.0.0/8, 192.168.1.1,", "invalid CIDR address: "},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"host.example", "invalid CIDR address: host.example"},
      {" ,10.0.0.1", "invalid CIDR address: "},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
  };
  for (const auto& b : bad) {
    auto r = NewIPFilter(true, true, b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.err.message(), b.err) << b.in;
  }
}

}  // namespace
}  // namespace wp::hostport
