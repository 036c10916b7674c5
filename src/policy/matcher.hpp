#pragma once
// Finding the credential placeholder in a login request and checking that it sits where
// the target expects the password; escapers for writing the real password back; Basic
// and CastleAuthorization credential helpers.
#include <boost/beast/http/fields.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "wire/web_service_object.hpp"

namespace wp::policy {

struct Matcher {
  std::string contentType;
  std::optional<std::string> body;  // absent: the request has no body at all
  const wire::WebServiceObject* service = nullptr;
  std::string randomString;
  const boost::beast::http::fields* header = nullptr;

  bool RandStringReallyMatches();
  bool FindJSONField(const boost::json::object& object, int depth);

 private:
  std::string passwordProperty() const;
};

std::string GetMatchingRandomString(std::string_view body, const std::vector<std::string>& candidates,
                                    const boost::beast::http::fields& headers);

// The XML document as a tree of objects, lists and texts; error when it does not parse.
Result<boost::json::value> XMLToTree(std::string_view xml);

std::string FormEscape(std::string_view s);
Result<std::string> FormUnescape(std::string_view s);
std::string jsonEscape(std::string_view s);
std::string xmlEscapeChars(std::string_view s);
std::string xGWTRPCEscape(std::string_view s);

struct BasicCreds {
  std::string user, password;
};
std::string GenerateBasicAuthHeader(std::string_view user, std::string_view password);
Result<BasicCreds> ExtractBasicAuthHeaderCreds(std::string_view value);
Result<BasicCreds> ExtractCastleAuthCreds(std::string_view body);
std::string MakeCastleAuth(std::string_view user, std::string_view password);
Result<std::string> ReplaceCastleAuthPassword(std::string_view body, std::string_view password);

}  // namespace wp::policy
