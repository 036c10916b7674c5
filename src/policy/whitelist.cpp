#include "policy/whitelist.hpp"

#include <boost/url/parse.hpp>

#include <cctype>

#include "log/log.hpp"
#include "util/strings.hpp"

namespace wp::policy {

namespace {

bool PatternMatches(std::string_view pattern, std::string_view subject) {
  return WildcardMatch(TrimSpace(pattern), TrimSpace(subject));
}

}  // namespace

// The head must be a prefix and the tail a suffix of the subject. The length check keeps them from
// overlapping, so "ab*ba" rejects "aba". Middle pieces are then found leftmost, one after another.
// For example, "a*b*c" against "axbyc" leaves middle "xby", where "b" is found at 1. A lone "*"
// matches anything, including the empty text.
bool WildcardMatch(std::string_view pattern, std::string_view subject) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == subject;
  auto pieces = SplitAll(pattern, '*');
  std::string_view head = pieces.front(), tail = pieces.back();
  if (subject.size() < head.size() + tail.size()) return false;
  if (subject.substr(0, head.size()) != head) return false;
  if (subject.substr(subject.size() - tail.size()) != tail) return false;
  // The middle pieces, in order and without overlap, between head and tail.
  std::string_view middle = subject.substr(head.size(), subject.size() - head.size() - tail.size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    auto at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces[i].size());
  }
  return true;
}

// Words are split only on whitespace, so unlike the session resolver an underscore does not break
// words. A later "Role=" word overrides an earlier one, and a bare "Role=" yields an empty role,
// which skips the role lists.
std::string RoleOfUserAgent(std::string_view user_agent) {
  std::string role;
  std::size_t i = 0;
  while (i < user_agent.size()) {
    while (i < user_agent.size() && std::isspace(static_cast<unsigned char>(user_agent[i]))) ++i;
    std::size_t start = i;
    while (i < user_agent.size() && !std::isspace(static_cast<unsigned char>(user_agent[i]))) ++i;
    if (i == start) break;
    std::string_view word = user_agent.substr(start, i - start);
    log::Debugf("> '%s'", word);
    if (word.substr(0, 5) == "Role=") role = std::string(word.substr(5));
  }
  return role;
}

bool verifyWhitelists(const std::vector<std::string>& global, const std::vector<std::string>& roles,
                      const std::vector<std::string>& deny, std::string_view url, std::string_view user_agent) {
  log::Debugf("Verifying '%s'", url);
  auto parsed = boost::urls::parse_uri_reference(url);
  // Control characters are refused whatever the parser tolerates.
  bool control = false;
  // Raw bytes are scanned independently of the parse, so a URL the parser accepts is still refused
  // if it holds any control byte.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) control = true;
  if (!parsed || control) {
    std::string why = parsed ? std::string("invalid control character in URL") : parsed.error().message();
    log::Warningf("Invalid url: %s", why);
    return false;
  }
  std::string subject = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());

  for (const auto& pattern : global) {
    log::Debugf("Checking whitelist %s", pattern);
    if (PatternMatches(pattern, subject)) {
      log::Debugf("Matching whitelist for '%s'", subject);
      return true;
    }
    log::Debugf("No match");
  }

  std::string role = RoleOfUserAgent(user_agent);
  if (!role.empty()) {
    for (const auto& entry : roles) {
      auto pieces = SplitAll(entry, '=');
      if (pieces.size() == 2) {
        for (auto name : SplitAll(pieces[0], ',')) {
          log::Debugf("Role '%s'", name);
          if (TrimSpace(name) != role) continue;
          log::Debugf("Checking whitelist for '%s', role '%s'", pieces[1], name);
          if (PatternMatches(pieces[1], subject)) {
            log::Debugf("Matching whitelist for '%s', role '%s'", subject, name);
            return true;
          }
        }
      }
      log::Debugf("No match");
    }
  }

  // Deny patterns are consulted only after every allow list has failed, so an allowed site cannot
  // be blocked by them.
  for (const auto& pattern : deny) {
    log::Debugf("Checking blacklist %s", pattern);
    if (PatternMatches(pattern, subject)) {
      log::Debugf("Matching blacklist for '%s'", subject);
      return false;
    }
    log::Debugf("No match");
  }
  return true;
}

}  // namespace wp::policy
