// URL allow and deny lists: the request URL and User-Agent against lists from the
// settings. Input: url NUL user-agent NUL global NUL role NUL deny (lists one pattern
// a line). The single-wildcard matcher is checked against a plain reference.
#include <sstream>

#include "fuzz_common.hpp"
#include "policy/whitelist.hpp"

using namespace wp;

namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line) && out.size() < 16;) out.push_back(line);
  return out;
}

// Textbook matcher: "*" any run, everything else itself.
bool ReferenceMatch(std::string_view p, std::string_view s) {
  std::vector<char> row(s.size() + 1, 0), next(s.size() + 1, 0);
  row[0] = 1;
  for (char c : p) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= s.size(); ++j) {
      if (c == '*') next[j] = row[j] || (j > 0 && next[j - 1]);
      else next[j] = j > 0 && row[j - 1] && s[j - 1] == c;
    }
    row.swap(next);
  }
  return row[s.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the reference is quadratic
  auto parts = fuzz::SplitNul(data, size, 5);
  parts.resize(5);
  const std::string& url = parts[0];
  const std::string& ua = parts[1];

  (void)policy::verifyWhitelists(Lines(parts[2]), Lines(parts[3]), Lines(parts[4]), url, ua);
  (void)policy::RoleOfUserAgent(ua);
  fuzz::Check(policy::WildcardMatch(ua, url) == ReferenceMatch(ua, url), "wildcard matcher disagrees with reference");
  return 0;
}
