/*
 * Table tests for the URL whitelist policy: the glob matcher WildcardMatch, RoleOfUserAgent, which
 * pulls a role name out of a user-agent string, and verifyWhitelists, which combines global,
 * per-role and deny lists into one allow or refuse decision for a URL.
 */
#include "policy/whitelist.hpp"

#include <gtest/gtest.h>

namespace wp::policy {
namespace {

// The pattern must cover the whole subject and case matters. Only '*' is special: it matches any
// run of characters, the empty run included, while '?', brackets, braces and backslashes match
// themselves. For "a*bb*bc" against "abbc", "a" and "bb" use the first three characters, which
// leaves only "c" for "bc", so the pieces can never share characters.
TEST(Whitelist, WildcardTable) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "https://a.b:1", true},
      {"https://a.test", "https://a.test", true},
      {"https://a.test", "https://A.test", false},
      {"https://*.example.test", "https://a.example.test", true},
      {"https://*.example.test", "https://example.test", false},
      {"http*://*.example.test*", "http://a.example.test:8080", true},
      {"http*://*.example.test*", "https://b.example.test", true},
      {"a*b*c", "abc", true},
      {"a*bb*bc", "abbc", false},  // pieces may not overlap
      {"ab*ba", "aba", false},
      {"x?[]{}\\", "x?[]{}\\", true},
      {"x?", "xy", false},
      {"**", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.subject), c.want) << c.pattern << " ~ " << c.subject;
}

TEST(Whitelist, RoleOfUserAgent) {
  EXPECT_EQ(RoleOfUserAgent("Mozilla/5.0 Session=abc Role=admins"), "admins");
  // The last Role= in the string wins, whatever blanks or tabs separate the tokens. An empty last
  // value yields an empty role and does not fall back to an earlier one.
  EXPECT_EQ(RoleOfUserAgent("Role=a  x\tRole=b"), "b");
  EXPECT_EQ(RoleOfUserAgent("Role=a Role="), "");
  EXPECT_EQ(RoleOfUserAgent("no role"), "");
}

TEST(Whitelist, DecisionTable) {
  // any and deny_all hold the same "*". The second case shows the global "*" still allowing when
  // the deny list is also "*".
  const std::vector<std::string> any = {"*"}, none = {""}, deny_all = {"*"};
  const std::vector<std::string> intranet = {" https://intranet.example.test "};
  const std::vector<std::string> roles = {"web-admins=https://*.example.test", "ops, admins = http://*.ops.test",
                                          "a=b=c", "noequals"};
  struct Case {
    const char* name;
    std::vector<std::string> global, roles, deny;
    const char* url;
    const char* ua;
    bool want;
  } cases[] = {
      {"defaults allow all", any, {}, none, "https://x.test/p?q", "", true},
      {"default lists, even with a deny-all", any, {}, deny_all, "http://x.test/", "", true},
      {"listed site, path ignored", intranet, {}, deny_all, "https://intranet.example.test/any/path", "", true},
      {"other port refused", intranet, {}, deny_all, "https://intranet.example.test:8443/", "", false},
      {"other scheme refused", intranet, {}, deny_all, "http://intranet.example.test/", "", false},
      {"other host refused", intranet, {}, deny_all, "https://shop.example.test/", "", false},
      {"default deny list denies nothing", intranet, {}, none, "https://shop.example.test/", "", true},
      {"userinfo is not part of the subject", intranet, {}, deny_all, "https://u:p@intranet.example.test/", "", true},
      {"pattern with a path never matches", {"https://example.test/admin*"}, {}, deny_all,
       "https://example.test/admin/x", "", false},
      {"role allowed", {""}, roles, deny_all, "https://a.example.test/", "Mozilla Role=web-admins", true},
      {"role case matters", {""}, roles, deny_all, "https://a.example.test/", "Mozilla Role=Web-Admins", false},
      {"second role of a list, blanks ignored", {""}, roles, deny_all, "http://x.ops.test/", "Role=admins", true},
      {"entry with two '=' ignored", {""}, roles, deny_all, "http://c/", "Role=a", false},
      {"only the last Role= counts", {""}, roles, deny_all, "https://a.example.test/", "Role=web-admins Role=ops",
       false},
      {"empty last role means none", {""}, roles, deny_all, "https://a.example.test/", "Role=web-admins Role=", false},
      {"IPv6 host keeps brackets", {"http://[::1]:8080"}, {}, deny_all, "http://[::1]:8080/x", "", true},
      {"control character refused", any, {}, none, "http://a\x01.test/", "", false},
      {"unparsable refused", any, {}, none, "http://[::1/", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifyWhitelists(c.global, c.roles, c.deny, c.url, c.ua), c.want) << c.name;
}

}  // namespace
}  // namespace wp::policy
