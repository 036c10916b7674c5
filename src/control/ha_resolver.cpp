/*
 * Discovers the backend instances behind a sticky load balancer and checks a remembered one.
 * NewHAResolver validates the endpoint, the optional trust anchor and the shared TLS settings,
 * then builds a dedicated HTTPS client. getResponse sends one status request, requires status 200,
 * decodes the JSON answer and pairs its app id with the cookies parsed from Set-Cookie.
 * fetchHTTPSCookies repeats this up to MaxInstances times on fresh connections, keeping the first
 * known balancer cookie for each app id. VerifyHAInstance replays a stored cookie and checks that
 * the same app id answers.
 */
#include "control/ha_resolver.hpp"

#include <openssl/ssl.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include "control/cert_context.hpp"
#include "log/log.hpp"
#include "net/https_client.hpp"
#include "net/tlsconfig.hpp"
#include "util/format.hpp"

namespace wp::control {

namespace json = boost::json;

const Error ErrMismatchingAppID = Error::New("mismatching appID");

namespace {

// When the server sent no reason phrase, the standard phrase for the numeric status is used
// instead; for example, 503 gives "503 Service Unavailable".
std::string StatusText(const https::Response& r) {
  std::string reason = r.reason;
  if (reason.empty())
    reason = std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(r.status)));
  return Sprintf("%d %s", r.status, reason);
}

// Strips only spaces and tabs, at both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A cookie name must be non-empty printable ASCII with no space and none of the separator
// characters listed below.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// A cookie value may be empty, and inner spaces are allowed. Control characters, non-ASCII bytes,
// double quotes, semicolons and backslashes reject it.
bool IsCookieValue(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == ';' || c == '\\') return false;
  return true;
}

// The status answer: texts only, unknown keys ignored, null leaves a field empty.
struct Data {
  std::string Version, Status, StatusMessage, AppID;
};

// Keys are matched without regard to case. A parse failure or a top level that is neither an
// object nor null is an error; a null top level gives an all-empty answer. status_details is only
// checked for shape (a list of objects with string or null values) and then dropped. A known field
// that holds a number fails the whole decode, while unknown keys of any type are ignored.
Result<Data> DecodeData(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error::New(ec.message());
  Data d;
  if (v.is_null()) return d;
  if (!v.is_object()) return Error::New("json: cannot unmarshal a non-object into the status answer");
  for (const auto& [k, val] : v.as_object()) {
    std::string_view key(k.data(), k.size());
    if (boost::iequals(key, "status_details")) {
      if (val.is_null()) continue;
      if (!val.is_array()) return Error::New("json: cannot unmarshal a non-list into field status_details");
      for (const auto& el : val.as_array()) {
        if (el.is_null()) continue;
        if (!el.is_object()) return Error::New("json: cannot unmarshal a non-object into a status detail");
        for (const auto& [dk, dv] : el.as_object()) {
          (void)dk;
          if (!dv.is_string() && !dv.is_null())
            return Error::New("json: cannot unmarshal a non-string into a status detail value");
        }
      }
      continue;
    }
    std::string* field = nullptr;
    if (boost::iequals(key, "version")) field = &d.Version;
    else if (boost::iequals(key, "status")) field = &d.Status;
    else if (boost::iequals(key, "status_message")) field = &d.StatusMessage;
    else if (boost::iequals(key, "app_id")) field = &d.AppID;
    if (!field || val.is_null()) continue;
    if (!val.is_string()) return Error::New(Sprintf("json: cannot unmarshal a non-string into field %s", key));
    *field = std::string(val.as_string());
  }
  return d;
}

}  // namespace

// Only the text before the first ';' counts, so attributes such as Path or Expires are dropped.
// Example: ' SRV = "abc"; Path=/' gives name SRV and value abc. Lines without '=', or with an
// invalid name or value, are skipped rather than reported.
std::vector<Cookie> ParseSetCookies(const std::vector<std::string>& values) {
  std::vector<Cookie> out;
  for (const auto& line : values) {
    std::string_view first(line);
    first = first.substr(0, first.find(';'));
    auto eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(first.substr(0, eq));
    std::string_view value = Trim(first.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!IsToken(name) || !IsCookieValue(value)) continue;
    out.push_back(Cookie{std::string(name), std::string(value)});
  }
  return out;
}

// The known cookie names are kept in a set so that fetchHTTPSCookies can look up each cookie name.
HAResolver::HAResolver(Params params, std::shared_ptr<https::Client> client)
    : params_(std::move(params)), httpsClient_(std::move(client)) {
  knownLBCookies_.insert(params_.KnownCookies.begin(), params_.KnownCookies.end());
}

// Every rejected input is both logged and returned as an error. The trust anchor is parsed here
// only as a check; the client context below is built from the PEM text again.
Result<std::shared_ptr<HAResolver>> NewHAResolver(std::string apiEndPoint, std::string trustAnchorCertificate,
                                                  bool tlsInsecure, std::vector<std::string> knownCookies,
                                                  int maxInstances) {
  if (knownCookies.empty()) {
    log::Errorf("No known load balancer cookies specified");
    return Error::New("No known load balancer cookies specified");
  }
  // parse_uri_reference also accepts relative references. These have no scheme, so the check below
  // rejects them along with any scheme other than http or https.
  auto url = boost::urls::parse_uri_reference(apiEndPoint);
  if (!url) return Error::New(Sprintf("parse %q: %s", apiEndPoint, url.error().message()));
  if (url->scheme() != "https" && url->scheme() != "http") {
    log::Errorf("Invalid APIEndPoint url '%s'", apiEndPoint);
    return Error::New(Sprintf("Invalid APIEndPoint url '%s'", apiEndPoint));
  }
  if (!trustAnchorCertificate.empty()) {
    auto cert = ParseX509PEMCertificate(trustAnchorCertificate);
    if (!cert.ok()) {
      // A PEM format problem gets a fixed message; other parser errors are wrapped.
      if (cert.err.message() == "not in pem format") {
        log::Errorf("Invalid TrustAnchorCertificate: not in pem format");
        return Error::New("Invalid TrustAnchorCertificate: not in pem format");
      }
      log::Errorf("Invalid TrustAnchorCertificate: %v", cert.err);
      return Errorf("Invalid TrustAnchorCertificate: %w", cert.err);
    }
  }
  // The shared client's settings must be sound even though this resolver brings its
  // own trust: a broken TLS configuration is a reason to stop, not a silent null.
  auto shared = tlsconfig::Get();
  if (!shared.ok()) {
    log::Errorf("Failed to create HTTPS client: %v", shared.err);
    return Errorf("Failed to create HTTPS client: %w", shared.err);
  }
  Result<tlsconfig::ContextPtr> ctx;
  if (trustAnchorCertificate.empty()) {
    // No anchors: an empty store, so that no certificate verifies.
    ctx = tlsconfig::ClientContext(tlsconfig::Trust::System, {}, tlsInsecure);
    if (ctx.ok()) SSL_CTX_set_cert_store(ctx.value->native_handle(), X509_STORE_new());
  } else {
    ctx = tlsconfig::ClientContext(tlsconfig::Trust::Pem, trustAnchorCertificate, tlsInsecure);
  }
  if (!ctx.ok()) {
    log::Errorf("Failed to create HTTPS client: %v", ctx.err);
    return Errorf("Failed to create HTTPS client: %w", ctx.err);
  }
  https::Limits limits;
  // Clamped to at least one, so a zero or negative setting still allows requests.
  limits.max_conns_per_host = static_cast<std::size_t>(std::max<std::int64_t>(1, tlsconfig::GetMaxConnsPerHost()));
  auto client = std::make_shared<https::Client>(ctx.value, limits);
  HAResolver::Params params{std::move(apiEndPoint), std::move(trustAnchorCertificate), tlsInsecure,
                            std::move(knownCookies), maxInstances};
  return std::make_shared<HAResolver>(std::move(params), std::move(client));
}

// A transport failure, a non-200 status or an undecodable body is logged and returned as the
// error. When decoding fails, the whole body is logged. close_connection asks the client to drop
// the connection after this request.
net::awaitable<Result<HAResolver::Answer>> HAResolver::getResponse(std::string cookie_header, bool close_connection) {
  https::Request req;
  req.url = params_.APIEndPoint;
  if (!cookie_header.empty()) req.headers.emplace_back("Cookie", std::move(cookie_header));
  https::CallOptions opts;
  opts.close_connection = close_connection;
  auto r = co_await httpsClient_->Do(std::move(req), opts);
  if (!r.ok()) {
    log::Errorf("%s", r.err.message());
    co_return r.err;
  }
  const auto& res = r.value;
  if (res.status != 200) {
    std::string status = StatusText(res);
    log::Errorf("Request failed with status %s", status);
    co_return Error::New(Sprintf("Request failed with status %s", status));
  }
  auto data = DecodeData(res.body);
  if (!data.ok()) {
    log::Errorf("Content: %s", res.body);
    log::Errorf("%s", data.err.message());
    co_return data.err;
  }
  log::Debugf("Service version: %s, appid: %s, status: %s", data.value.Version, data.value.AppID, data.value.Status);
  co_return Answer{ParseSetCookies(res.SetCookies()), data.value.AppID};
}

// A failed probe is skipped rather than fatal, so fewer than MaxInstances answers may be
// collected. Answers for an app id that is already in the result are ignored. Only the first known
// cookie in an answer is considered.
net::awaitable<Result<HAInstances>> HAResolver::fetchHTTPSCookies() {
  log::Infof("Connecting to Corvel at %s", params_.APIEndPoint);
  HAInstances result;
  std::map<std::string, std::string> claims;  // cookie text -> app id
  for (int i = 0; i < params_.MaxInstances; ++i) {
    // Every probe on a connection of its own, so the balancer picks again.
    auto answer = co_await getResponse({}, true);
    if (!answer.ok()) continue;
    const std::string& appID = answer.value.appID;
    if (result.count(appID)) {
      log::Debugf("AppID '%s' is already resolved", appID);
      continue;
    }
    log::Debugf("Got appID: '%s'", appID);
    bool known = false;
    for (const auto& cookie : answer.value.cookies) {
      if (!knownLBCookies_.count(cookie.Name)) {
        log::Debugf("Unknown cookie '%s', ignoring", cookie.String());
        continue;
      }
      known = true;
      log::Debugf("Known LB cookie: %s", cookie.Name);
      std::string text = cookie.String();
      // The same cookie text claimed by a second app id drops the first app id and does not add
      // the second. Example: A with cookie c1, then B with c1, leaves neither. The claim stays
      // recorded, so a third app id with c1 is dropped too.
      if (auto it = claims.find(text); it != claims.end()) {
        result.erase(it->second);
        log::Debugf("LB cookie for appID '%s' conflicts with appID '%s' cookie '%s'", appID, it->second, text);
      } else {
        claims.emplace(text, appID);
        result[appID] = cookie;
        log::Debugf("Resolved appID '%s' cookie '%s'", appID, text);
      }
      break;
    }
    // An answer without a known cookie is accepted only while the result is empty, as one instance
    // reached without a cookie. Any later such answer from another app id fails the whole resolve.
    if (!known) {
      if (!result.empty()) {
        log::Errorf("Resolve found conflicting HA instances");
        co_return Error::New("Resolve found conflicting HA instances");
      }
      result[appID] = std::nullopt;
    }
  }
  co_return result;
}

// An empty map is still a success; only an error from the fetch is passed on.
net::awaitable<Result<HAInstances>> HAResolver::ResolveHAInstances() {
  auto r = co_await fetchHTTPSCookies();
  if (!r.ok()) co_return r.err;
  log::Infof("Resolved %d HA instances", r.value.size());
  co_return std::move(r.value);
}

// Without a cookie there is nothing to verify: the result is success with no cookie, and no
// request is sent. Otherwise the request keeps its connection, and an answer from another app id
// gives ErrMismatchingAppID. If the balancer set a cookie of the same name again, its newest value
// replaces the one passed in; the last such cookie wins.
net::awaitable<Result<std::optional<Cookie>>> HAResolver::VerifyHAInstance(std::string appID,
                                                                            std::optional<Cookie> cookie) {
  if (!cookie) co_return std::optional<Cookie>{};
  log::Debugf("Verifying appID '%s' using cookie '%s'", appID, cookie->String());
  auto answer = co_await getResponse(cookie->String(), false);
  if (!answer.ok()) co_return answer.err;
  if (answer.value.appID != appID) co_return ErrMismatchingAppID;
  std::optional<Cookie> out = cookie;
  for (const auto& c : answer.value.cookies)
    if (c.Name == cookie->Name) out = Cookie{c.Name, c.Value};
  co_return out;
}

}  // namespace wp::control
