/*
 * Formats a WebServiceObject for logs and derives each record's Hostname from its Address.
 * SetCredentials walks the list and overwrites Hostname with the result of stripUrlPath, which
 * parses the address with Boost.URL and keeps only the scheme, "://" and the host.
 */
#include "wire/web_service_object.hpp"

#include "log/log.hpp"
#include "util/format.hpp"

#include <boost/url/parse.hpp>

namespace wp::wire {

std::string WebServiceObject::String() const {
  return Sprintf(
      "session_id: '%s' address: '%s' hostname: '%s' login_page_url: '%s' username: '%s' "
      "username_field_name: '%s' password_field_name: '%s' login_request_url: '%s' "
      "login_request_password_property: '%s' auth_type: '%s' role_name: '%s' allowed_domains: '%v'",
      SessionID, Address, Hostname, LoginPageURL, Username, UsernameFieldName, PasswordFieldName, LoginRequestUrl,
      LoginRequestPasswordProperty, AuthType, RoleName, AllowedDomains);
}

std::string stripUrlPath(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    log::Errorf("Failed to parse url: %s", parsed.error().message());
    return "";
  }
  const auto& u = *parsed;
  std::string host;
  if (u.has_authority()) {
    // host_address() is percent-decoded and carries no brackets for IP literals; the port
    // is a separate component already.
    host = u.host_address();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  std::string out(u.scheme());
  out += "://";
  out += host;
  return out;
}

void SetCredentials(std::vector<WebServiceObject>& objects) {
  for (auto& o : objects) o.Hostname = stripUrlPath(o.Address);
}

}  // namespace wp::wire
