#include "config/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wp::config {
namespace {

std::string Braces(int depth) { return std::string(depth, '{') + "a" + std::string(depth, '}'); }

// Thousands of nested braces used to exhaust the stack while the pattern compiled.
TEST(GlobFuzzRegress, DeepBraceNestingDoesNotCompile) {
  EXPECT_TRUE(GlobMatch(Braces(64), "a"));
  EXPECT_FALSE(Glob::Compile(Braces(65)).valid());
  EXPECT_FALSE(GlobMatch(Braces(30000), "a"));
}

}  // namespace
}  // namespace wp::config
