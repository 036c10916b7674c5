#pragma once
// One web target of a browser session with its login data, as the backend announces it.
#include <string>
#include <string_view>
#include <vector>

namespace wp::wire {

struct WebServiceObject {
  std::string SessionID;
  std::string RandomKey;  // placeholder the browser submits instead of the password
  std::string Address;
  std::string Hostname;  // scheme://host of Address; recomputed on store, whatever was received
  std::string LoginPageURL;
  std::string Username;
  std::string Password;
  std::string UsernameFieldName;
  std::string PasswordFieldName;
  std::string LoginRequestUrl;
  std::string LoginRequestPasswordProperty;
  std::string AuthType;
  std::string RoleName;
  std::vector<std::string> AllowedDomains;
  bool UseSSO = false;
  std::string SSOCookie;
  std::string SSOCookieExpires;

  // Log form. Leaves out the placeholder, the password and the SSO cookie.
  std::string String() const;

  friend bool operator==(const WebServiceObject&, const WebServiceObject&) = default;
};

// scheme "://" host of a URL, without user info, port, path, query or fragment.
// A text that does not parse is logged and gives "".
std::string stripUrlPath(std::string_view url);

// Recomputes every record's Hostname from its Address before the list is stored.
void SetCredentials(std::vector<WebServiceObject>& objects);

}  // namespace wp::wire
