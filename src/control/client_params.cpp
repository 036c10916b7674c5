/*
 * Formats and parses the load-balancer cookie, and renders client settings for logging.
 */
#include "control/client_params.hpp"

#include "util/format.hpp"

namespace wp::control {

std::string HttpCookie::String() const {
  // For example, Name "lb" and Value "a,b" give lb="a,b".
  if (Value.find_first_of(" ,") != std::string::npos) return Name + "=\"" + Value + "\"";
  return Name + "=" + Value;
}

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<HttpCookie> ParseSetCookie(std::string_view header) {
  // Attributes after the first ';' are dropped: "lb=x; Path=/" gives name lb and value x.
  auto pair = Trim(header.substr(0, header.find(';')));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = Trim(pair.substr(0, eq));
  auto value = Trim(pair.substr(eq + 1));
  // An empty value is kept; only a missing '=' or an empty name yields none.
  if (name.empty()) return std::nullopt;
  // Quotes are removed only as a pair, so a lone '"' stays in the value.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return HttpCookie{std::string(name), std::string(value)};
}

std::string ClientParameters::String() const {
  return Sprintf(
      "base_url: '%s' trust_anchor_certificate: '%s' ws_handshake_timeout: '%s' ws_keepalive_interval: '%s' "
      "client_id: '%s' protocol: '%s' csr: '%s' target_blacklist: '%s' cookie: '%s' service_identifier: '%s'",
      BaseURL, TrustAnchorCertificate, fmt::GoDuration(WsHandshakeTimeout), fmt::GoDuration(WsKeepAliveInterval),
      ClientID, Protocol, CSR, TargetBlacklist, Cookie ? Cookie->String() : std::string(), ServiceIdentifier);
}

}  // namespace wp::control
