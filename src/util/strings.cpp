/*
 * Byte-wise ASCII helpers; TrimSpace and SplitAll return views into the caller's buffer, so that
 * buffer must outlive the results.
 */
#include "util/strings.hpp"

namespace wp {

namespace {
bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// An empty input gives one empty piece, and a trailing separator gives a trailing empty one.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace wp
