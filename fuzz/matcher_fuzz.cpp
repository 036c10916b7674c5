// The placeholder search over a login request: body in every content type the
// matcher knows (form, multipart, JSON, XML, GWT-RPC, plain text), the Basic
// Authorization header and the CastleAuthorization parameter; then the password
// written back the way the pipeline does it.
#include <boost/json/parse.hpp>

#include "fuzz_common.hpp"
#include "policy/matcher.hpp"

using namespace wp;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kTypes[] = {"application/x-www-form-urlencoded",
                                       "text/plain; charset=utf-8",
                                       "multipart/form-data; boundary=x",
                                       "application/json",
                                       "application/xml",
                                       "text/xml",
                                       "text/x-gwt-rpc; charset=utf-8",
                                       ""};
  std::string contentType = in.ConsumeBool() ? kTypes[in.ConsumeIntegralInRange<int>(0, 7)]
                                             : in.ConsumeRandomLengthString(40);
  wire::WebServiceObject svc;
  svc.LoginRequestPasswordProperty = in.ConsumeRandomLengthString(24);
  std::string key = in.ConsumeRandomLengthString(24);
  if (key.empty()) key = "RND-4f2a";
  std::string password = in.ConsumeRandomLengthString(24);
  http::fields headers;
  if (in.ConsumeBool()) {
    // Beast refuses CR and LF in field values; the front end would never pass them.
    std::string auth = in.ConsumeRandomLengthString(64);
    std::erase_if(auth, [](char c) { return c == '\r' || c == '\n'; });
    headers.set(http::field::authorization, auth);
  }
  if (!contentType.empty()) {
    std::string ct = contentType;
    std::erase_if(ct, [](char c) { return c == '\r' || c == '\n'; });
    headers.set(http::field::content_type, ct);
  }
  bool hasBody = in.ConsumeBool();
  std::string body = in.ConsumeRemainingBytesAsString();

  std::string placeholder = policy::GetMatchingRandomString(body, {key}, headers);
  policy::Matcher m{contentType, hasBody ? std::optional<std::string>(body) : std::nullopt, &svc,
                    placeholder.empty() ? key : placeholder, &headers};
  (void)m.RandStringReallyMatches();

  (void)policy::XMLToTree(body);
  if (auto creds = policy::ExtractBasicAuthHeaderCreds(body); creds.ok())
    (void)policy::GenerateBasicAuthHeader(creds.value.user, password);
  if (auto replaced = policy::ReplaceCastleAuthPassword(body, password); replaced.ok()) {
    auto creds = policy::ExtractCastleAuthCreds(replaced.value);
    fuzz::Check(creds.ok() && creds.value.password == password, "Castle password not replaced");
  }

  // The escapers must produce text the body's own syntax takes back.
  auto unescaped = policy::FormUnescape(policy::FormEscape(password));
  fuzz::Check(unescaped.ok() && unescaped.value == password, "form escaping does not round-trip");
  (void)policy::FormUnescape(body);
  boost::system::error_code ec;
  auto jv = boost::json::parse("\"" + policy::jsonEscape(password) + "\"", ec);
  fuzz::Check(!ec && jv.is_string(), "escaped password breaks the JSON string");
  // XML cannot carry control characters other than tab and line ends, escaped or not.
  bool xmlChars = std::none_of(password.begin(), password.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
  auto xml = policy::XMLToTree("<p>" + policy::xmlEscapeChars(password) + "</p>");
  fuzz::Check(xml.ok() || !xmlChars, "escaped password breaks the XML element");
  std::string gwt = policy::xGWTRPCEscape(password);
  fuzz::Check(gwt.find('|') == std::string::npos, "GWT-RPC escape leaves a separator");
  return 0;
}
