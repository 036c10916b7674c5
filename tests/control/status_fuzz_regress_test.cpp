#include "control/status.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wp::control {
namespace {

// Terabytes beyond the 64-bit range of gigabytes used to overflow while converting.
TEST(StatusFuzzRegress, ThresholdBeyondRangeSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"9999999999999999TB", kMax},
      {"-9999999999999999TB", kMin},
      {"9007199254740992TB", kMax},  // 2^53 TB = 2^63 GB, one past the range
      {"9007199254740991TB", 9007199254740991LL * 1024},
      {"8TB", 8192},
      {"9223372036854775807GB", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseThreshold(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace wp::control
