/*
 * Runs the per-request credential pipeline of the proxy. processRequest refuses requests with an
 * unknown session or a URL the lists reject, strips the Role and Session markers from the
 * User-Agent, picks the cached service objects whose login URL or host fits the request, and adds
 * a single sign-on cookie on intercepted requests to the public endpoint's host. For a matched
 * request it reads the body up to maxInspectedBody and confirms the placeholder with
 * GetMatchingRandomString and Matcher. It then resolves the real password through the client
 * registered for the session's service ID (or the test resolver) and writes it back escaped for
 * the content type.
 */
#include "policy/icap_server_params.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "bump/handler.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "policy/matcher.hpp"
#include "policy/whitelist.hpp"

namespace wp::policy {

namespace {

// Replaces the five HTML-special characters with entities, so a blocked URL is shown as text in
// the blocked page; e.g. a<b becomes a&lt;b.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// True when p is a prefix of s; substr clamps its length, so a shorter s simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Yields bytes already read, then the rest of the original body: a body too large to
// inspect still reaches the target whole.
class PrefixBody final : public bump::Body {
 public:
  PrefixBody(std::string head, std::shared_ptr<bump::Body> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  // Serves the buffered head first, at most b.size() bytes per call and never mixing head and rest
  // in one call; once off_ reaches the end of the head, every read goes to the original body,
  // which resumes where the bounded read stopped.
  bump::awaitable<std::tuple<bump::error_code, std::size_t>> Read(boost::asio::mutable_buffer b) override {
    if (off_ < head_.size()) {
      std::size_t n = std::min(b.size(), head_.size() - off_);
      std::memcpy(b.data(), head_.data() + off_, n);
      off_ += n;
      co_return std::tuple{bump::error_code{}, n};
    }
    co_return co_await rest_->Read(b);
  }
  // Only the original body holds a stream to close; the head is plain memory.
  void Close() override { rest_->Close(); }

 private:
  std::string head_;
  // How many head bytes have already been handed out.
  std::size_t off_ = 0;
  std::shared_ptr<bump::Body> rest_;
};

// Reads at most `limit` bytes of the body. When the body is larger, the request keeps
// a body that replays what was read and streams the rest, and `whole` is false.
net::awaitable<Result<std::string>> ReadBoundedBody(bump::Request& r, std::size_t limit, bool& whole) {
  // Set before any return, so the early returns report a body that was read whole.
  whole = true;
  // A request without a body object yields an empty string, which the caller treats as an empty
  // body.
  if (!r.body) co_return std::string();
  // A declared length within the limit lets the body be read in one call without the chunked loop;
  // a negative length means the length is unknown.
  if (r.contentLength >= 0 && static_cast<std::uint64_t>(r.contentLength) <= limit) {
    co_return co_await bump::ReadRequestBody(r);
  }
  std::string data;
  // Reads in 16 KiB chunks until end of data or until the total passes the limit.
  char buf[16384];
  while (true) {
    auto [ec, n] = co_await r.body->Read(boost::asio::buffer(buf));
    // Bytes are appended before the error test, so the last chunk delivered together with eof is
    // kept.
    data.append(buf, n);
    if (ec && ec != boost::asio::error::eof) co_return Error::FromCode(ec);
    // Example: with a limit of 8 MiB and a 10 MiB chunked body, the loop stops just after passing
    // 8 MiB; the request body becomes a PrefixBody that replays those bytes and then streams the
    // unread rest, and the caller gets an empty string with whole set to false.
    if (data.size() > limit) {
      whole = false;
      r.body = std::make_shared<PrefixBody>(std::move(data), r.body);
      co_return std::string();
    }
    if (ec) break;  // end of data
  }
  // The original stream is used up, so the request gets a body holding the same bytes before they
  // are returned.
  co_await bump::ReplaceRequestBody(r, data);
  co_return data;
}

// Cookie name and value cleaned the way a cookie jar writes them.
std::string CookiePair(std::string name, std::string_view value) {
  // CR and LF in the name become '-', so the pair cannot split the Cookie header line.
  for (auto& c : name)
    if (c == '\r' || c == '\n') c = '-';
  std::string v;
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    // Drops control bytes, DEL, bytes of 0x80 and above, and the double quote, semicolon and
    // backslash.
    if (u < 0x20 || u >= 0x7F || c == '"' || c == ';' || c == '\\') continue;
    v += c;
  }
  // A value with a space or a comma is wrapped in quotes; e.g. the value x y;z gives name="x yz".
  if (v.find(' ') != std::string::npos || v.find(',') != std::string::npos) v = "\"" + v + "\"";
  return name + "=" + v;
}

// Replaces at most two occurrences, searching on after each inserted text so a replacement
// containing the needle is not replaced again; e.g. needle K with X in p=K&q=K&r=K gives
// p=X&q=X&r=K. An empty needle does nothing, since find would match at every position.
void ReplaceFirstTwo(std::string& body, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::size_t pos = 0;
  for (int i = 0; i < 2; ++i) {
    pos = body.find(needle, pos);
    if (pos == std::string::npos) return;
    body.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

}  // namespace

// The same text serves as the error message and, HTML-escaped, as the paragraph of the blocked
// page.
std::string forbiddenError::Error() const { return Sprintf("URL %s is blocked", uri); }

std::string forbiddenError::body() const {
  return Sprintf("<html><head></head><body><h4>Blocked</h4><p>%s</p></body></html>", HtmlEscape(Error()));
}

std::string bareHost(std::string_view u) {
  if (StartsWith(u, "https://")) u.remove_prefix(8);
  if (StartsWith(u, "http://")) u.remove_prefix(7);
  if (auto c = u.find(':'); c != std::string_view::npos) u = u.substr(0, c);
  if (auto s = u.find('/'); s != std::string_view::npos) u = u.substr(0, s);
  return std::string(u);
}

// Uses the URI-reference grammar: text without a // authority, such as a bare host name, parses as
// a path and gives an empty host, and unparsable text also gives empty.
std::string hostOfURLText(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return {};
  return std::string(parsed->encoded_host());
}

// There is no duplicate check: a client added twice is stored twice, and each removeClient call
// erases one entry.
void IcapServerParams::addClient(std::shared_ptr<control::Client> c) {
  std::lock_guard l(clientMutex);
  clients.push_back(std::move(c));
}

void IcapServerParams::removeClient(const std::shared_ptr<control::Client>& c) {
  std::lock_guard l(clientMutex);
  // Compares shared_ptr identity, so only the same client object is removed.
  auto it = std::find(clients.begin(), clients.end(), c);
  if (it != clients.end()) clients.erase(it);
}

std::shared_ptr<control::Client> IcapServerParams::getClient() {
  std::lock_guard l(clientMutex);
  return clients.empty() ? nullptr : clients.front();
}

std::shared_ptr<control::Client> IcapServerParams::findClient(const std::string& service_id) {
  std::lock_guard l(clientMutex);
  // Linear scan in registration order under the same lock as add and remove.
  for (auto& c : clients)
    if (c->GetServiceID() == service_id) return c;
  return nullptr;
}

net::awaitable<ProcessResult> IcapServerParams::processRequest(bump::Request& r) {
  log::Debugf("Parsing..");
  std::string urlText;
  // The full URL with scheme and host is preferred; the raw request target is the fallback, and
  // the host tests below may then find no host.
  if (auto full = bump::GetRequestFullURL(r)) urlText = std::string(full->buffer());
  else urlText = std::string(r.url.buffer());

  const std::string session = bump::GetRequestSessionID(r);
  // A session with no cached service ID is refused with the blocked page before any other check
  // runs.
  if (Cache->GetServiceID(session).empty()) {
    log::NOVUTrace(3, "Unknown session ID %s, rejecting request", session);
    auto fe = std::make_shared<forbiddenError>(urlText);
    co_return ProcessResult{403, wp::Error::New(fe->Error()), fe};
  }

  std::string ua;
  if (auto it = r.header.find(boost::beast::http::field::user_agent); it != r.header.end()) ua = std::string(it->value());
  // Underscores become spaces before the list check, and this changed value is also what is
  // forwarded.
  std::replace(ua.begin(), ua.end(), '_', ' ');
  if (!verifyWhitelists(WhitelistedGlobalURLs, WhitelistedRoleURLs, BlacklistedURLs, urlText, ua)) {
    log::Warningf("Forbidden address");
    auto fe = std::make_shared<forbiddenError>(urlText);
    co_return ProcessResult{403, wp::Error::New(fe->Error()), fe};
  }

  // Cuts each marker and everything after it, so the target sees only the browser's own part; e.g.
  // Mozilla/5.0 Role=admin Session=s1 becomes Mozilla/5.0.
  if (auto p = ua.find(" Role="); p != std::string::npos) ua.resize(p);
  if (auto p = ua.find(" Session="); p != std::string::npos) ua.resize(p);
  r.header.set(boost::beast::http::field::user_agent, ua);

  // Without cached credentials the request is forwarded unchanged.
  auto [objects, found] = Cache->GetCredentials(session);
  if (!found || objects.empty()) {
    log::Debugf("No credentials for session, skipping");
    co_return ProcessResult{};
  }
  log::Debugf("Service objects: %d", objects.size());

  std::vector<std::string> matched;
  std::map<std::string, const wire::WebServiceObject*> byKey;
  bool loginRequest = false, loginMatch = false, anyMatch = false;
  // Three hosts take part: requestHost is cut from the text for object matching, while urlHost and
  // publicHost are parsed and compared for the cookie.
  const std::string requestHost = bareHost(urlText);
  const std::string publicEndpoint = config::GetString("corvel_public_endpoint");
  // Only an https URL counts as an intercepted TLS request for the cookie rules.
  const bool intercepted = StartsWith(urlText, "https://");
  const std::string urlHost = hostOfURLText(urlText);
  std::string publicHost, publicParseError;
  // An empty endpoint leaves both publicHost and publicParseError empty, so neither cookie branch
  // below can run.
  if (!publicEndpoint.empty()) {
    if (auto pu = boost::urls::parse_uri(publicEndpoint)) publicHost = std::string(pu->encoded_host());
    else publicParseError = pu.error().message();
  }

  for (const auto& o : objects) {
    log::NOVUTrace(3, "LoginRequestUrl: %s", o.LoginRequestUrl);
    log::NOVUTrace(3, "LoginPageUrl: %s", o.LoginPageURL);
    log::NOVUTrace(3, "Address: %s", o.Address);
    log::NOVUTrace(3, "Hostname: %s", o.Hostname);
    // An object with a LoginRequestUrl matches only on identical URL text; only objects without
    // one fall back to the host test.
    if (!o.LoginRequestUrl.empty()) {
      loginRequest = true;
      if (urlText == o.LoginRequestUrl) {
        log::Debugf("LoginRequestUrl matches");
        matched.push_back(o.RandomKey);
        byKey[o.RandomKey] = &o;
        loginMatch = anyMatch = true;
      }
    } else {
      std::string hostText = o.Hostname;
      if (!o.LoginPageURL.empty()) {
        auto pu = boost::urls::parse_uri(o.LoginPageURL);
        if (!pu) {
          log::Errorf("Failed to parse LoginPageURL: %s", pu.error().message());
        } else {
          // The login page's scheme and host replace Hostname, so hostOfURLText sees an authority;
          // if the URL does not parse, Hostname is kept.
          hostText = std::string(pu->scheme()) + "://" + std::string(pu->encoded_host());
        }
      }
      // Only the object's own host or a parent domain of it counts: a substring test
      // would hand the password to any host whose name is a piece of the target's.
      const std::string objHost = hostOfURLText(hostText);
      // Example: requestHost example.com with objHost login.example.com matches, since the
      // character just before the shared suffix is a dot; objHost badexample.com does not. An
      // empty host on either side never matches.
      const bool hostMatches =
          !requestHost.empty() && !objHost.empty() &&
          (objHost == requestHost ||
           (objHost.size() > requestHost.size() + 1 && objHost.ends_with(requestHost) &&
            objHost[objHost.size() - requestHost.size() - 1] == '.'));
      if (hostMatches) {
        log::Debugf("Hostname matches");
        matched.push_back(o.RandomKey);
        byKey[o.RandomKey] = &o;
        anyMatch = true;
      }
    }

    // Single sign-on cookies go only to the platform's own host, and only inside an
    // intercepted (TLS) connection: never to look-alike hosts or over plain HTTP.
    if (intercepted && !urlHost.empty() && !publicParseError.empty() &&
        StartsWith(publicEndpoint, "https://" + urlHost)) {
      log::Debugf("Request to Corvel address");
      if (!o.SSOCookie.empty()) log::Errorf("Failed to parse corvel_public_endpoint: %s", publicParseError);
    } else if (intercepted && !urlHost.empty() && urlHost == publicHost) {
      log::Debugf("Request to Corvel address");
      if (!o.SSOCookie.empty()) {
        auto eq = o.SSOCookie.find('=');
        // A cookie text without '=' has no value, so the object is skipped.
        if (eq == std::string::npos) {
          log::Debugf("SSO cookie without value, skipping");
        } else {
          log::Debugf("Setting cookies..");
          std::string name = o.SSOCookie.substr(0, eq);
          std::string rest = o.SSOCookie.substr(eq + 1);
          // The value runs from the first '=' up to the next one; e.g. sid=abc=x gives name sid
          // and value abc.
          std::string value = rest.substr(0, rest.find('='));
          std::int64_t expires = 0;
          auto fr = std::from_chars(o.SSOCookieExpires.data(), o.SSOCookieExpires.data() + o.SSOCookieExpires.size(), expires);
          // An empty, unparsable or partly numeric expiry falls back to now plus eight hours; the
          // value is only logged here.
          if (o.SSOCookieExpires.empty() || fr.ec != std::errc() || fr.ptr != o.SSOCookieExpires.data() + o.SSOCookieExpires.size())
            expires = static_cast<std::int64_t>(std::time(nullptr)) + 8 * 3600;
          log::NOVUTrace(5, "Setting cookie %#v, expires: %v", name, expires);
          std::string pair = CookiePair(name, value);
          auto it = r.header.find(boost::beast::http::field::cookie);
          // Appends to an existing Cookie header after '; ', so every object with a cookie adds
          // its own pair.
          if (it != r.header.end()) {
            std::string v = std::string(it->value()) + "; " + pair;
            r.header.set(boost::beast::http::field::cookie, v);
          } else {
            r.header.set(boost::beast::http::field::cookie, pair);
          }
        }
      }
    }
  }

  // If any object defines a LoginRequestUrl, the request must equal one of them; a host match from
  // another object does not override that.
  if (loginRequest && !loginMatch) {
    log::Debugf("Skipping url %s", urlText);
    co_return ProcessResult{};
  }
  if (!anyMatch) {
    log::Debugf("Address not matching, ignoring page");
    co_return ProcessResult{};
  }

  bool whole = true;
  // The body is read only after a match, so unrelated requests stream through untouched.
  auto body = co_await ReadBoundedBody(r, maxInspectedBody, whole);
  if (!body) {
    co_return ProcessResult{500, Errorf("failed to read request body: %w", body.err), nullptr};
  }
  // An oversize body still reaches the target with its original bytes, since ReadBoundedBody put
  // them back.
  if (!whole) {
    log::Debugf("Request body larger than %d bytes, not inspected", maxInspectedBody);
    co_return ProcessResult{};
  }

  // The placeholder comes from a Basic Authorization password, a castle token password, or the
  // first candidate key found in the body, in that order.
  std::string placeholder = GetMatchingRandomString(*body, matched, r.header);
  if (placeholder.empty()) {
    log::Debugf("No match");
    co_return ProcessResult{};
  }
  log::Debugf("Password match?");

  auto client = findClient(Cache->GetServiceID(session));
  std::string contentType;
  if (auto it = r.header.find(boost::beast::http::field::content_type); it != r.header.end())
    contentType = std::string(it->value());
  // With neither a live client nor a resolver there is nothing to resolve, so the request is
  // forwarded unchanged.
  if (!client && !resolve) {  // tests may resolve without a live client
    log::Debugf("No match");
    co_return ProcessResult{};
  }

  const wire::WebServiceObject* service = nullptr;
  // service stays null when the placeholder was taken from a header or token and is not a
  // candidate key; Matcher then sees no password property.
  if (auto it = byKey.find(placeholder); it != byKey.end()) service = it->second;
  // The body is passed only when the request has a body object, so requests without one are
  // confirmed through the Authorization header alone.
  Matcher m{contentType, r.body ? std::optional<std::string>(*body) : std::nullopt, service, placeholder, &r.header};
  if (!m.RandStringReallyMatches()) {
    log::Debugf("..nevermind, no match");
    co_return ProcessResult{};
  }

  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  Result<std::string> pw;
  if (resolve) pw = co_await resolve(client, session, placeholder);
  else pw = co_await client->ResolveSession(session, placeholder);
  if (!pw) {
    log::Errorf("Error resolving credentials: %s", pw.err.message());
    co_return ProcessResult{500, Errorf("failed to resolve credential: %w", pw.err), nullptr};
  }
  const std::string& password = pw.value;

  // A body under five bytes is handled as header authentication: only the Authorization password
  // is swapped, the user name is kept, and the body is never rewritten.
  if (body->size() < 5) {
    std::string auth;
    if (auto it = r.header.find(boost::beast::http::field::authorization); it != r.header.end())
      auth = std::string(it->value());
    auto creds = ExtractBasicAuthHeaderCreds(auth);
    if (creds) {
      r.header.set(boost::beast::http::field::authorization, GenerateBasicAuthHeader(creds->user, password));
      log::Debugf("Changed Authorization header");
    } else {
      log::Errorf("Failed to replace credentials");
    }
    co_return ProcessResult{};
  }

  // A form-encoded castle token is rebuilt with the real password and replaces the whole body.
  if (StartsWith(*body, "CastleAuthorization=Basic") && StartsWith(contentType, "application/x-www-form-urlencoded")) {
    auto nb = ReplaceCastleAuthPassword(*body, password);
    if (nb) {
      log::Debugf("password was replaced");
      co_await bump::ReplaceRequestBody(r, std::move(nb.value));
      // If the token cannot be rebuilt, the generic placeholder replacement below runs instead.
      co_return ProcessResult{};
    }
  }

  // Uses the Matcher's content type, which it may have sniffed from an untyped body, so a JSON or
  // XML body without a header still gets the matching escape.
  const std::string& ct = m.contentType;
  std::string escaped;
  if (StartsWith(ct, "application/x-www-form-urlencoded") || StartsWith(ct, "text/plain") ||
      StartsWith(ct, "multipart/form-data")) {
    escaped = FormEscape(password);
  } else if (StartsWith(ct, "application/json")) {
    escaped = jsonEscape(password);
  } else if (StartsWith(ct, "application/xml") || StartsWith(ct, "text/xml")) {
    escaped = xmlEscapeChars(password);
  } else if (StartsWith(ct, "text/x-gwt-rpc")) {
    escaped = xGWTRPCEscape(password);
  } else {
    // With no known encoding, the password is inserted unescaped.
    log::Errorf("Unsupported content type '%s', replace failed", ct);
    escaped = password;
  }
  std::string nb = *body;
  // Replaces the first two occurrences of the placeholder with the escaped password.
  ReplaceFirstTwo(nb, placeholder, escaped);
  co_await bump::ReplaceRequestBody(r, std::move(nb));
  co_return ProcessResult{};
}

}  // namespace wp::policy
