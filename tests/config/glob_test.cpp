/*
 * Tests the config glob matcher, both one-shot through GlobMatch and precompiled through Glob. A
 * pattern must match the whole text and is case-sensitive; * crosses dots and ? takes one UTF-8
 * character. It supports classes with ranges and "!", nested brace alternatives with empty
 * choices, and backslash escapes. A malformed pattern compiles to an invalid Glob that matches
 * nothing, not even the empty text.
 */
#include "config/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wp::config {
namespace {

TEST(Glob, Table) {
  struct Case { std::string pattern, text; bool match; };
  // A comma or closing brace outside braces is literal, and the 2000-character case with many
  // stars must still come back false.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any.thing/with:all", true},
      {"*.lab.internal", "app.lab.internal", true},
      {"*.lab.internal", "a.b.lab.internal", true},  // no separators: * crosses dots
      {"*.lab.internal", "lab.internal", false},
      {"*.lab.internal", "app.lab.internal.evil", false},  // whole text only
      {"app.lab.internal", "APP.lab.internal", false},     // case significant
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a\xC3\xA9" "c", true},  // one character, not one byte
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[!a-c]", "", false},
      {"[a-cx-z0]", "y", true},
      {"[a-cx-z0]", "0", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"{a,b}.test", "a.test", true},
      {"{a,b}.test", "b.test", true},
      {"{a,b}.test", "c.test", false},
      {"{app*,db?}.example", "app-1.example", true},
      {"{app*,db?}.example", "db1.example", true},
      {"{app*,db?}.example", "db12.example", false},
      {"x{,y}", "x", true},
      {"x{a,{b,c}d}", "xcd", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\[x\\]", "[x]", true},
      {"a,b", "a,b", true},
      {"a}", "a}", true},
      {"a*b*c*d*e*f*g*h*z", std::string(2000, 'a'), false},
      {"*a*a*a*a*", "xaxaxaxax", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << "pattern " << c.pattern << " text " << c.text;
  }
}

// Each of these lacks a closing bracket or brace, has an empty or reversed class, or ends in a
// lone backslash. Each is checked against the empty text, its own text and "a".
TEST(Glob, BadPatternsMatchNothing) {
  for (const char* p : {"[", "[abc", "[]", "[!]", "[z-a]", "{a,b", "{", "a\\", "[a-\\"}) {
    Glob g = Glob::Compile(p);
    EXPECT_FALSE(g.valid()) << p;
    EXPECT_FALSE(g.Match("")) << p;
    EXPECT_FALSE(g.Match(p)) << p;
    EXPECT_FALSE(GlobMatch(p, "a")) << p;
  }
}

TEST(Glob, CompiledOnceMatchesMany) {
  Glob g = Glob::Compile("*.{lab,test}.internal");
  ASSERT_TRUE(g.valid());
  EXPECT_TRUE(g.Match("a.lab.internal"));
  EXPECT_TRUE(g.Match("b.test.internal"));
  EXPECT_FALSE(g.Match("b.prod.internal"));
  // A copy keeps a working compiled pattern of its own.
  Glob copy = g;
  EXPECT_TRUE(copy.Match("c.lab.internal"));
}

}  // namespace
}  // namespace wp::config
