#pragma once
// URL allow and deny lists: global allow patterns, allow patterns per role, deny
// patterns. Decisions look at "scheme://host[:port]" only; allow wins over deny and an
// unmentioned site is allowed.
#include <string>
#include <string_view>
#include <vector>

namespace wp::policy {

// Whole-text match where "*" stands for any run of characters (the empty run too);
// every other character, letter case included, stands for itself.
bool WildcardMatch(std::string_view pattern, std::string_view subject);

// The role of a User-Agent text: the rest of the last word that begins with "Role=".
std::string RoleOfUserAgent(std::string_view user_agent);

// True when the request may go on.
bool verifyWhitelists(const std::vector<std::string>& global, const std::vector<std::string>& roles,
                      const std::vector<std::string>& deny, std::string_view url, std::string_view user_agent);

}  // namespace wp::policy
