#include "policy/matcher.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wp::policy {
namespace {

std::string Nested(int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

// A login body nested thousands of elements deep used to overflow the stack while it
// was turned into a tree.
TEST(MatcherFuzzRegress, DeeplyNestedXmlIsRefusedNotFollowed) {
  EXPECT_TRUE(XMLToTree(Nested(200, "x")).ok());
  auto deep = XMLToTree(Nested(100000, "RND-4f2a"));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.err.message(), "XML nesting too deep");

  wire::WebServiceObject svc;
  svc.LoginRequestPasswordProperty = "a";
  boost::beast::http::fields headers;
  Matcher m{"application/xml", Nested(100000, "RND-4f2a"), &svc, "RND-4f2a", &headers};
  EXPECT_FALSE(m.RandStringReallyMatches());
}

}  // namespace
}  // namespace wp::policy
