#pragma once
// Byte-wise text helpers for protocol and file texts: ASCII case, C-locale blanks.
#include <string>
#include <string_view>
#include <vector>

namespace wp {

std::string AsciiLower(std::string_view s);
// Without leading and trailing blanks (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// Every piece between separators, empty ones included: "a,,b" gives a, "", b.
std::vector<std::string_view> SplitAll(std::string_view s, char sep);

}  // namespace wp
