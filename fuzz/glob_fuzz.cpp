// The glob compiler and matcher (certificate domain exceptions, settings patterns).
// Input: pattern NUL text.
#include "config/glob.hpp"
#include "fuzz_common.hpp"

using namespace wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::SplitNul(data, size, 2);
  const std::string& pattern = parts[0];
  const std::string text = parts.size() > 1 ? parts[1] : std::string();

  auto g = config::Glob::Compile(pattern);
  bool m = g.Match(text);
  fuzz::Check(m == config::GlobMatch(pattern, text), "compiled and one-shot matching disagree");
  if (!g.valid()) fuzz::Check(!m, "an invalid pattern matched");
  // A pattern without special characters matches exactly itself.
  if (pattern.find_first_of("*?[]{}\\,!") == std::string::npos) {
    fuzz::Check(g.Match(pattern), "literal pattern does not match itself");
    fuzz::Check(m == (pattern == text), "literal pattern matched another text");
  }
  // The pattern against itself, and the text as a pattern.
  (void)g.Match(pattern);
  (void)config::GlobMatch(text, pattern);
  return 0;
}
