/*
 * Tests wp::Sprintf, which formats with Go-style verbs, and wp::Error wrapping through %w.
 */
#include "util/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {
using namespace std::chrono_literals;

// %v prints a value of this type through its String() method.
struct Rec {
  int a;
  std::string String() const { return "{" + std::to_string(a) + "}"; }
};

TEST(Format, VerbsAndValues) {
  EXPECT_EQ(wp::Sprintf("conn %d: closing", 7), "conn 7: closing");
  EXPECT_EQ(wp::Sprintf("%s|%v|%q", "a", std::string("b"), "c\"d"), "a|b|\"c\\\"d\"");
  EXPECT_EQ(wp::Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff");
  EXPECT_EQ(wp::Sprintf("%x", std::string("\x01\xab")), "01ab");
  EXPECT_EQ(wp::Sprintf("%03d|%-4d|%4d|%+d", 7, 7, 7, 7), "007|7   |   7|+7");
  EXPECT_EQ(wp::Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(wp::Sprintf("%d%%", 50), "50%");
  EXPECT_EQ(wp::Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(wp::Sprintf("%v", std::vector<int>{1, 2}), "[1 2]");
  EXPECT_EQ(wp::Sprintf("%v", Rec{3}), "{3}");
  EXPECT_EQ(wp::Sprintf("%.2f %v", 1.5, 2.25), "1.50 2.25");
  EXPECT_EQ(wp::Sprintf("%T %T", 1, std::string()), "int32 string");
  EXPECT_EQ(wp::Sprintf("%#v", std::string("x")), "\"x\"");
  // Argument problems show up inside the text and do not fail the call. A missing argument, a type
  // the verb cannot print and unused extra arguments each get their own marker.
  EXPECT_EQ(wp::Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(wp::Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(wp::Sprintf("a", 1), "a%!(EXTRA int32=1)");
  EXPECT_EQ(wp::Sprintf("%v", wp::Error()), "<nil>");
}

// Durations print from the largest unit down and keep zero inner units, as in 1h0m0s. Below one
// second they switch to ms or ns, and trailing fraction zeros are trimmed, so 1500ms prints as
// 1.5s.
TEST(Format, Durations) {
  EXPECT_EQ(wp::Sprintf("%v", 10s), "10s");
  EXPECT_EQ(wp::Sprintf("%v", 90s), "1m30s");
  EXPECT_EQ(wp::Sprintf("%v", 1h), "1h0m0s");
  EXPECT_EQ(wp::Sprintf("%v", 1500ms), "1.5s");
  EXPECT_EQ(wp::Sprintf("%v", 100ms), "100ms");
  EXPECT_EQ(wp::Sprintf("%v", 0s), "0s");
  EXPECT_EQ(wp::Sprintf("%v", 3ns), "3ns");
}

// Is compares error identity, not message text. %w records the cause, so Is sees through any
// number of wraps, while %v keeps only the text.
TEST(Error, WrapKeepsCauseAndIdentity) {
  static const wp::Error sentinel = wp::Error::New("mismatching appID");
  wp::Error wrapped = wp::Errorf("resolve: %w", sentinel);
  EXPECT_EQ(wrapped.message(), "resolve: mismatching appID");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wp::Error::New("mismatching appID").Is(sentinel));
  wp::Error twice = wp::Errorf("outer: %w", wrapped);
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_EQ(twice.cause(), wrapped);
  EXPECT_EQ(wp::Errorf("%v", sentinel).cause(), wp::Error());
}
}  // namespace
