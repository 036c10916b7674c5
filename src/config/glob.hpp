#pragma once
// Whole-text glob matching: *, ?, [set], [a-z], [!set], {a,b}, backslash escapes.
// No separator characters: * matches any run of characters.
#include <memory>
#include <string>
#include <string_view>

namespace wp::config {

class Glob {
 public:
  // A pattern that does not compile matches nothing.
  static Glob Compile(std::string_view pattern);
  bool Match(std::string_view text) const;
  bool valid() const { return impl_ != nullptr; }

 private:
  struct Node;
  std::shared_ptr<const Node> impl_;
};

bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace wp::config
