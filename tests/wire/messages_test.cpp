#include "wire/web_service_object.hpp"

#include <gtest/gtest.h>

namespace wp::wire {
namespace {

TEST(StripUrlPath, KeepsSchemeAndHostOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://app.example.test:8443/login?x=1", "https://app.example.test"},
      {"http://[2001:db8::1]:8080/", "http://2001:db8::1"},
      {"intranet.example.test", "://"},
      {"http://b.example.test", "http://b.example.test"},
      {"https://user:pw@c.example.test:/p#f", "https://c.example.test"},
      {"HTTPS://Mixed.Example.Test/", "HTTPS://Mixed.Example.Test"},
      {"http://a b/", ""},  // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(stripUrlPath(c.in), c.want) << c.in;
}

TEST(WebServiceObject, SetCredentialsOverwritesHostname) {
  std::vector<WebServiceObject> objs(2);
  objs[0].Address = "https://a.example.test:8443/x";
  objs[0].Hostname = "https://evil.example.test";
  objs[1].Address = "http://b.example.test";
  SetCredentials(objs);
  EXPECT_EQ(objs[0].Hostname, "https://a.example.test");
  EXPECT_EQ(objs[1].Hostname, "http://b.example.test");
}

TEST(WebServiceObject, TextFormHidesSecrets) {
  WebServiceObject o;
  o.SessionID = "s1";
  o.RandomKey = "PLACEHOLDER-7f3a";
  o.Password = "hunter2-secret";
  o.SSOCookie = "sso=cookie-secret";
  o.SSOCookieExpires = "1700000000";
  o.UseSSO = true;
  o.Address = "https://a.example.test/";
  o.Hostname = "https://a.example.test";
  o.Username = "alice";
  o.AllowedDomains = {"a.example.test", "b.example.test"};
  const std::string s = o.String();
  EXPECT_EQ(s,
            "session_id: 's1' address: 'https://a.example.test/' hostname: 'https://a.example.test' "
            "login_page_url: '' username: 'alice' username_field_name: '' password_field_name: '' "
            "login_request_url: '' login_request_password_property: '' auth_type: '' role_name: '' "
            "allowed_domains: '[a.example.test b.example.test]'");
  for (const char* secret : {"PLACEHOLDER", "hunter2", "cookie-secret", "1700000000"})
    EXPECT_EQ(s.find(secret), std::string::npos) << secret;
  EXPECT_NE(WebServiceObject{}.String().find("allowed_domains: '[]'"), std::string::npos);
}

}  // namespace
}  // namespace wp::wire
