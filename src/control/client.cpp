/*
 * Keeps one control connection to the backend and answers its requests. NewClient checks the trust
 * anchor, builds the IP filter and websocket dialer, and dials with the session cookie. It then
 * runs the registration exchange; Run reads control messages and spawns a coroutine for each web
 * connection, close or resolve-session reply. ResolveSession files a request under a hex ID in a
 * table, sends it, and waits on that request's channel, which processResolveSessionReply or
 * failAllRequests fills. VerifyExtender and DialContext open separate, time-bounded extender
 * connections. The cookie, issued certificate, subnets, request table and ended_ flag are shared
 * state guarded by connM_.
 */
#include "control/client.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/buildinfo.hpp"
#include "config/settings.hpp"
#include "control/extender_conn.hpp"
#include "control/status.hpp"
#include "control/supervisor.hpp"
#include "log/log.hpp"
#include "net/tlsconfig.hpp"

namespace wp::control {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The buffer starts zeroed and one byte is held back from gethostname, so the text stays
// NUL-terminated even when a long name is cut short. A failure is turned into an error from errno
// in the system category.
Result<std::string> HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return Error::FromCode(net::error_code(errno, boost::system::system_category()));
  return std::string(buf);
}

// Texts of one kind of extender reply wait.
struct ReplyTexts {
  // The *Debug texts go only to the debug log with the detail filled in; the plain ones become the
  // returned error without it. The version text serves both.
  const char* receive;
  const char* unexpectedDebug;
  const char* unexpected;
  const char* tooLongDebug;
  const char* tooLong;
  const char* decodeDebug;
  const char* decode;
  const char* version;
  const char* refusedDebug;
};

// Aggregate initialisation is positional, so these strings must stay in the field order of
// ReplyTexts; kConnectTexts below follows the same rule.
constexpr ReplyTexts kVerifyTexts{
    "Failed to receive extender verify reply: %v",
    "Received unexpected message '%s' while waiting for extender verify reply",
    "Received unexpected message while waiting for extender verify reply",
    "Too long extender verify reply (%d bytes)",
    "Too long extender verify reply",
    "Failed to decode extender verify reply: %s",
    "Failed to decode extender verify reply",
    "Failed to decode extender verify reply: Unsupported protocol version %d",
    "Extender verify failed: %s",
};

constexpr ReplyTexts kConnectTexts{
    "Failed to receive extender connect reply: %v",
    "Received unexpected message '%s' while waiting for extender connect reply",
    "Received unexpected message while waiting for extender connect reply",
    "Too long extender connect reply (%d bytes)",
    "Too long extender connect reply",
    "Failed to decode extender connect reply: %s",
    "Failed to decode extender connect reply",
    "Failed to decode extender connect reply: Unsupported protocol version %d",
    "Extender connect failed: %s",
};

// The texts above are fixed literals chosen at run time; the formatter takes them as is.
template <class Reply>
Error CheckExtenderReply(const wire::ControlMessage& m, const ReplyTexts& t) {
  // The checks run in a fixed order: transport error, message type, size limit, decoding, protocol
  // version, then the success flag. The first one that fails decides the error.
  if (m.err) return Errorf(t.receive, m.err);
  if (m.code != Reply::kType) {
    log::Debugf(t.unexpectedDebug, wire::MessageName(m.code));
    return Error::New(t.unexpected);
  }
  // The size limit is checked before Unmarshal, so an oversized payload is never decoded.
  if (m.payload.size() > wire::kMaxExtenderReplySize) {
    log::Debugf(t.tooLongDebug, m.payload.size());
    return Error::New(t.tooLong);
  }
  Reply reply;
  if (Error err = wire::Unmarshal(m.payload, reply)) {
    log::Debugf(t.decodeDebug, err);
    return Error::New(t.decode);
  }
  // Unlike the other cases, the returned error keeps the version number, because the same text is
  // used for the log and for the error.
  if (!Reply::Accepts(reply.Version)) {
    log::Debugf(t.version, reply.Version);
    return Errorf(t.version, reply.Version);
  }
  if (!reply.Success) {
    log::Debugf(t.refusedDebug, reply.Message);
    // A refusal returns the peer's own message unchanged as the error text.
    return Error::New(reply.Message);
  }
  return {};
}

// The error of a set-up step that outlived its caller's limit.
Error DeadlineExceeded() {
  // The error object is built on first use, and every later time-out returns a copy of that same
  // object.
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

// Runs op under an optional limit (zero: none). Empty result on time-out.
template <class T>
net::awaitable<std::optional<T>> Bounded(net::awaitable<T> op, Clock::duration limit) {
  // With a zero or negative limit, the operation is awaited directly and its value is wrapped, so
  // the optional is always engaged.
  if (limit <= Clock::duration::zero()) co_return co_await std::move(op);
  co_return co_await net::WithTimeout(std::move(op), limit);
}

}  // namespace

Client::Client(ClientParameters params, std::shared_ptr<wire::WsDialer> dialer, hostport::IPFilter ipf,
               net::Executor ex)
    : params_(std::move(params)), dialer_(std::move(dialer)), ex_(std::move(ex)), ipf_(std::move(ipf)) {
  // The cookie is seeded from the parameters. updateCookieFromHandshake only refreshes a cookie
  // that is already set here.
  cookie_ = params_.Cookie;
}

net::awaitable<Result<std::shared_ptr<Client>>> Client::NewClient(ClientParameters params) {
  using R = Result<std::shared_ptr<Client>>;
  // Fails before any network work unless at least one certificate parses out of the trust anchor
  // PEM.
  if (tlsconfig::ParsePemCertificates(params.TrustAnchorCertificate).empty())
    co_return R(Error::New("Failed to parse Corvel trust anchor certificate"));
  auto ipf = hostport::NewIPFilter(true, true, params.TargetBlacklist);
  if (!ipf.ok()) co_return R(ipf.err);

  wire::WsDialer::Options opts;
  opts.root_cas_pem = params.TrustAnchorCertificate;
  opts.insecure = config::GetBoolWithDefault("tls.insecure", false);
  // A zero or negative handshake timeout falls back to 10 seconds.
  opts.handshake_timeout = params.WsHandshakeTimeout > Clock::duration::zero() ? params.WsHandshakeTimeout : 10s;
  // The executor of the calling coroutine serves the dialer and the Client, so every handler
  // spawned later by Run runs on it too.
  auto ex = co_await asio::this_coro::executor;
  opts.executor = ex;
  auto dialer = wire::WsDialer::New(std::move(opts));
  if (!dialer.ok()) co_return R(dialer.err);

  auto c = std::make_shared<Client>(std::move(params), std::move(dialer.value), std::move(ipf.value), ex);

  log::Debugf("Connection[control]: Connecting to %s", c->params_.BaseURL);
  wire::http::fields headers;
  // The Cookie header is sent only when a cookie exists, formatted as name=value.
  if (auto ck = c->GetSessionCookie()) headers.set(wire::http::field::cookie, ck->Name + "=" + ck->Value);
  auto dialed = co_await c->dialer_->Dial(c->params_.BaseURL, std::move(headers));
  if (!dialed.ok()) co_return R(dialed.err);

  // The peer address is read before the websocket is moved into the transport.
  std::string peer = dialed.value->ws.next_layer().RemoteAddr();
  c->trans_ = wire::NewExtenderTransport(std::move(dialed.value->ws), wire::NewRemoteAddr("tcp", peer));
  // Set-Cookie headers from the handshake are applied once the transport exists. The dial result
  // is then released, since only its response was still needed.
  c->updateCookieFromHandshake(dialed.value->response);
  dialed.value.reset();

  log::Infof("Connection[control]: Authenticating..");
  Error err = co_await c->sendRegistration();
  if (!err) err = co_await c->receiveRegistrationReply();
  // A failure in either registration step closes the new transport, so NewClient never hands back
  // a half-open connection. Keepalive is set only after success.
  if (err) {
    co_await c->trans_.Close();
    co_return R(err);
  }
  co_await c->trans_.Transport()->SetKeepalive(c->params_.WsKeepAliveInterval);
  log::Debugf("Connected to service %s at %s", c->GetServiceID(), c->params_.BaseURL);
  co_return R(std::move(c));
}

void Client::updateCookieFromHandshake(const wire::websocket::response_type& response) {
  std::lock_guard l(connM_);
  // With no cookie configured, every server cookie is ignored. Only a Set-Cookie with the same
  // name replaces the value, and when several match, the last one wins.
  if (!cookie_) return;
  auto [first, last] = response.equal_range(wire::http::field::set_cookie);
  for (auto it = first; it != last; ++it) {
    auto ck = ParseSetCookie(it->value());
    if (ck && ck->Name == cookie_->Name) cookie_ = HttpCookie{ck->Name, ck->Value};
  }
}

template <class T>
net::awaitable<Error> Client::send(wire::ExtenderTransport& trans, const T& record, const char* encode_fmt,
                                   const char* send_fmt) {
  // The record is tagged with T::kType. encode_fmt wraps a marshal error and send_fmt wraps a
  // write error. The transport is a parameter so the same helper serves trans_ and the
  // per-extender transports.
  auto bytes = wire::Marshal(record);
  if (!bytes.ok()) co_return Errorf(encode_fmt, bytes.err);
  if (Error err = co_await trans.WriteControlMessage(T::kType, bytes.value)) co_return Errorf(send_fmt, err);
  co_return Error{};
}

net::awaitable<Error> Client::sendRegistration() {
  auto host = HostName();
  // A hostname failure is wrapped with %w, which keeps the cause reachable, instead of only being
  // formatted with %v.
  if (!host.ok()) co_return Errorf("failed to resolve hostname:%w", host.err);
  wire::RegistrationRequest_v3 req;
  req.ClientID = params_.ClientID;
  req.ClientSecret = params_.ClientSecret;
  req.ClientVersion = buildinfo::version;
  req.Hostname = host.value;
  req.Protocol = params_.Protocol;
  // The CSR comes from the parameters as given and may be empty.
  req.CSR = params_.CSR;
  co_return co_await send(trans_, req, "failed to encode registration request: %v",
                          "failed to send registration request: %v");
}

net::awaitable<Error> Client::receiveRegistrationReply() {
  // The backend could keep an open connection silent for ever; a bounded wait fails
  // this attempt like any other registration failure, and the supervisor retries.
  auto got = co_await net::WithTimeout(trans_.ReadControlMessage(), params_.Timeouts.RegistrationReply);
  // An empty result means the registration-reply limit ran out, and it is reported as an i/o
  // timeout.
  if (!got) co_return Errorf("Failed to receive registration reply: %v", Error::New("i/o timeout"));
  const wire::ControlMessage& m = *got;
  if (m.err) co_return Errorf("Failed to receive registration reply: %v", m.err);
  if (m.code != wire::MSG_REGISTER_REPLY) {
    log::Debugf("Received unexpected message '%s' while waiting for registration reply", wire::MessageName(m.code));
    co_return Error::New("Received unexpected message while waiting for registration reply");
  }
  // The length limit is enforced before decoding, as in CheckExtenderReply.
  if (m.payload.size() > wire::kMaxRegistrationReplySize) {
    log::Debugf("Too long reply (%d bytes)", m.payload.size());
    co_return Error::New("Too long registration reply");
  }
  wire::RegistrationReply reply;
  if (Error err = wire::Unmarshal(m.payload, reply)) {
    log::Debugf("Failed to decode registration reply: %s", err);
    co_return Error::New("Failed to decode registration reply");
  }
  if (!wire::RegistrationReply::Accepts(reply.Version)) {
    log::Debugf("Failed to decode registration reply: Unsupported protocol version %d", reply.Version);
    co_return Errorf("Failed to decode registration reply: Unsupported protocol version %d", reply.Version);
  }
  if (!reply.Success) {
    log::Debugf("Registration failed: %s", reply.Message);
    co_return Error::New(reply.Message);
  }
  // The allowed subnets are always replaced. The certificate and CA are replaced only when the
  // reply carries a certificate, so an earlier pair survives a reply without one.
  std::lock_guard l(connM_);
  allowedSubnets_ = std::move(reply.Subnets);
  if (!reply.Cert.empty()) {
    cert_ = std::move(reply.Cert);
    ca_ = std::move(reply.CA);
  }
  co_return Error{};
}

net::awaitable<void> Client::Run() {
  // self keeps the Client alive for the whole loop and is captured by every spawned handler.
  auto self = shared_from_this();
  Error err;
  for (;;) {
    // The loop ends only on a transport error. Decode failures, unsupported versions and unknown
    // codes are logged and the next message is read.
    wire::ControlMessage m = co_await trans_.ReadControlMessage();
    if (m.err) {
      err = m.err;
      break;
    }
    switch (m.code) {
      case wire::MSG_WEB_CONNECTION: {
        wire::WebConnectionRequest_v2 req;
        if (Error e = wire::Unmarshal(m.payload, req)) {
          log::Errorf("Connection[control]: failed to decode web connection request message: %v", e);
        } else if (!wire::WebConnectionRequest_v2::Accepts(req.Version)) {
          log::Errorf("Connection[control]: failed to decode web connection request message: unsupported protocol version %d",
                      req.Version);
        } else {
          // Each request runs in its own coroutine so that slow work, such as an extender check,
          // does not stop reading. As a result, replies can complete out of arrival order.
          net::Spawn(ex_, [self, req = std::move(req)]() mutable -> net::awaitable<void> {
            co_await self->processWebConnectionRequest(std::move(req));
          });
        }
        break;
      }
      case wire::MSG_WEB_CONNECTION_CLOSE: {
        wire::WebConnectionCloseRequest req;
        if (Error e = wire::Unmarshal(m.payload, req)) {
          log::Errorf("Connection[control]: failed to decode web connection close request message: %v", e);
        } else if (!wire::WebConnectionCloseRequest::Accepts(req.Version)) {
          log::Errorf(
              "Connection[control]: failed to decode web connection close request message: unsupported protocol version %d",
              req.Version);
        } else {
          net::Spawn(ex_, [self, req = std::move(req)]() mutable -> net::awaitable<void> {
            co_await self->processWebConnectionCloseRequest(std::move(req));
          });
        }
        break;
      }
      case wire::MSG_RESOLVE_SESSION_REPLY: {
        wire::ResolveSessionReply reply;
        if (Error e = wire::Unmarshal(m.payload, reply)) {
          log::Errorf("Connection[control]: failed to decode resolve session reply message: %v", e);
        } else if (!wire::ResolveSessionReply::Accepts(reply.Version)) {
          log::Errorf("Connection[control]: failed to decode resolve session reply message: unsupported protocol version %d",
                      reply.Version);
        } else {
          net::Spawn(ex_, [self, reply = std::move(reply)]() mutable -> net::awaitable<void> {
            co_await self->processResolveSessionReply(std::move(reply));
          });
        }
        break;
      }
      default:
        log::Errorf("Connection[control]: invalid message from server: %d", static_cast<int>(m.code));
        break;
    }
  }
  // Errors that the transport marks as expected, such as a normal close, are not logged.
  if (wire::IsUnexpectedExtenderTransportError(err))
    log::Errorf("Connection[control]: failed to receive server message: %v", err);
  // No reply can arrive any more: release every waiting resolution now.
  failAllRequests("control connection closed");
  co_await trans_.Close();
}

net::awaitable<Error> Client::Close() {
  // Closing before any transport was set up is a no-op that returns no error.
  if (!trans_) co_return Error{};
  co_return co_await trans_.Close();
}

std::string Client::GetServiceID() {
  std::lock_guard l(connM_);
  return params_.ServiceIdentifier;
}

std::optional<HttpCookie> Client::GetSessionCookie() {
  std::lock_guard l(connM_);
  return cookie_;
}

void Client::SetSessionCookie(std::optional<HttpCookie> cookie) {
  std::lock_guard l(connM_);
  cookie_ = std::move(cookie);
}

std::pair<std::string, std::string> Client::GetICAPIMCertificate() {
  std::lock_guard l(connM_);
  return {cert_, ca_};
}

std::vector<std::string> Client::AllowedSubnets() {
  std::lock_guard l(connM_);
  return allowedSubnets_;
}

// --- Request table ------------------------------------------------------------------

std::shared_ptr<Client::clientRequest> Client::newClientRequest() {
  std::lock_guard l(connM_);
  // IDs are the counter in eight hex digits, for example 0 gives "00000000" and 26 gives
  // "0000001a". The counter is bumped under the lock, so no two live requests share an ID.
  auto r = std::make_shared<clientRequest>(Sprintf("%08x", nextRequestID_), ex_);
  ++nextRequestID_;
  // After the connection has ended, a new request is given its failure at once. The caller still
  // sends, but its wait then sees "control connection closed".
  if (ended_)
    r->ch.try_send(net::error_code{}, std::pair<bool, std::string>(false, "control connection closed"));
  requests_[r->ID] = r;
  return r;
}

std::shared_ptr<Client::clientRequest> Client::getClientRequest(const std::string& id) {
  std::lock_guard l(connM_);
  auto it = requests_.find(id);
  // An unknown ID yields null, which processResolveSessionReply reports as an error.
  return it == requests_.end() ? nullptr : it->second;
}

void Client::removeClientRequest(const std::string& id) {
  std::lock_guard l(connM_);
  requests_.erase(id);
}

void Client::failAllRequests(const std::string& text) {
  std::lock_guard l(connM_);
  // ended_ is set under the same lock as newClientRequest, so a request made after this call fails
  // at once, and one made before it receives the text below. Entries stay in the table; each
  // ResolveSession removes its own.
  ended_ = true;
  for (auto& [id, r] : requests_) r->ch.try_send(net::error_code{}, std::pair<bool, std::string>(false, text));
}

// --- Session resolution -------------------------------------------------------------

net::awaitable<Result<std::string>> Client::ResolveSession(std::string session, std::string random) {
  using R = Result<std::string>;
  auto self = shared_from_this();
  auto req = newClientRequest();
  // The guard erases the table entry on every exit path, including a send failure, a time-out or
  // an error reply.
  struct Remove {
    Client* c;
    std::string id;
    ~Remove() { c->removeClientRequest(id); }
  } remove{this, req->ID};

  wire::ResolveSessionRequest msg;
  msg.ID = req->ID;
  msg.SessionID = std::move(session);
  msg.Rand = std::move(random);
  if (Error err = co_await send(trans_, msg, "Failed to encode resolve session request: %v",
                                "Failed to send resolve session request: %v"))
    co_return R(err);

  // The wait is bounded by Timeouts.ResolveSession. The outcome is a pair of a success flag and a
  // text, which holds the password on success or the reason on failure.
  auto got = co_await net::WithTimeout(req->ch.async_receive(net::use_nothrow), params_.Timeouts.ResolveSession);
  if (!got) co_return R(Errorf("Error resolving credentials: %s", std::string("no reply from the server in time")));
  auto& [ec, outcome] = *got;
  if (ec) co_return R(Errorf("Error resolving credentials: %s", ec.message()));
  if (!outcome.first) co_return R(Errorf("Error resolving credentials: %s", outcome.second));
  log::Debugf("Resolved session credentials");
  co_return R(std::move(outcome.second));
}

net::awaitable<void> Client::processResolveSessionReply(wire::ResolveSessionReply reply) {
  log::Debugf("Got resolve session reply");
  auto req = getClientRequest(reply.ID);
  if (!req) {
    log::Errorf("Received resolve session reply for an unknown request ID %s", reply.ID);
    co_return;
  }
  const auto& wanted = reply.WebServiceObject;
  std::vector<WebServiceObject> list;
  if (params_.CredCache) list = params_.CredCache->GetCredentials(reply.SessionID).first;
  log::Debugf("Creds: %d", list.size());
  log::Debugf("reply address: %s", wanted.Address);
  bool matched = false;
  for (auto& o : list) {
    log::Debugf("Address %s", o.Address);
    // A cached entry matches only when both Address and RandomKey equal the reply's. Its password
    // is set on the local copy, which is then written back whole.
    if (o.Address == wanted.Address && o.RandomKey == wanted.RandomKey) {
      log::Debugf("Replacing rand id with password");
      o.Password = wanted.Password;
      matched = true;
      break;
    }
  }
  // A matching entry with an empty password also counts as no credentials.
  if (!matched || wanted.Password.empty()) {
    req->ch.try_send(net::error_code{}, std::pair<bool, std::string>(false, "No credentials found for session"));
    co_return;
  }
  params_.CredCache->SetCredentials(reply.SessionID, std::move(list));
  req->ch.try_send(net::error_code{}, std::pair<bool, std::string>(true, wanted.Password));
}

// --- Web connection requests --------------------------------------------------------

net::awaitable<void> Client::processWebConnectionRequest(wire::WebConnectionRequest_v2 request) {
  log::Infof("Got web connection request: %s", request.SessionID);
  // A request with an extender route needs extender routing configured and a successful check. A
  // failure replies with a status text and leaves the cache untouched; an empty status means
  // success.
  if (!request.ExtenderRoute.empty()) {
    if (params_.ExtenderConnectURL.empty()) {
      log::Warningf("Extender routing is not enabled, failing web connection request");
      co_await sendWebConnectionReply(request.ID, "Extender routing is not enabled in web-proxy");
      co_return;
    }
    if (Error err = co_await VerifyExtender(request.ExtenderRoute, params_.Timeouts.ExtenderVerify)) {
      log::Warningf("Failed to verify extender connectivity: %v", err);
      co_await sendWebConnectionReply(request.ID, "Extender is unreachable");
      co_return;
    }
  }
  if (params_.CredCache) {
    // The session's credentials, service link and extender route are stored before the success
    // reply, even when the route is empty.
    params_.CredCache->SetCredentials(request.SessionID, std::move(request.WebServiceObject));
    params_.CredCache->AddSession(GetServiceID(), request.SessionID);
    params_.CredCache->AddExtenderRoute(request.SessionID, request.ExtenderRoute);
  }
  co_await sendWebConnectionReply(request.ID, "");
}

net::awaitable<Error> Client::sendWebConnectionReply(std::string id, std::string status) {
  wire::WebConnectionReply reply;
  reply.ID = std::move(id);
  reply.Status = std::move(status);
  co_return co_await send(trans_, reply, "Failed to encode dial reply: %v", "Failed to send dial reply: %v");
}

net::awaitable<void> Client::processWebConnectionCloseRequest(wire::WebConnectionCloseRequest request) {
  // The request is printed in a struct-like form, for example "&{2 ab12 s1}".
  log::Infof("Got web connection close request: %v",
             Sprintf("&{%d %s %s}", request.Version, request.ID, request.SessionID));
  if (params_.CredCache) {
    params_.CredCache->ClearCredentials(request.SessionID);
    params_.CredCache->RemoveSession(request.SessionID);
    params_.CredCache->RemoveExtenderRoute(request.SessionID);
  }
  // The close reply always reports success with an empty status.
  co_await sendWebConnectionCloseReply(request.ID, "");
}

net::awaitable<Error> Client::sendWebConnectionCloseReply(std::string id, std::string status) {
  wire::WebConnectionCloseReply reply;
  reply.ID = std::move(id);
  reply.Status = std::move(status);
  co_return co_await send(trans_, reply, "Failed to encode web connection close reply: %v",
                          "Failed to send web connection close reply: %v");
}

// --- Extender checks and tunnels ----------------------------------------------------

net::awaitable<Error> Client::VerifyExtender(std::string extender, Clock::duration limit) {
  auto self = shared_from_this();
  const std::string url = params_.ExtenderConnectURL;
  log::Debugf("Verifying extender %s is connected to %s", extender, url);
  // Shared with the bounded part so that a time-out can still close the connection.
  auto trans = std::make_shared<wire::ExtenderTransport>();
  // The coroutine takes its inputs as by-value parameters and has no captures, so its frame owns
  // its copies instead of referring to this function's locals.
  auto attempt = [](std::shared_ptr<Client> self, std::shared_ptr<wire::ExtenderTransport> trans, std::string url,
                    std::string extender) -> net::awaitable<Error> {
    auto dialed = co_await self->dialer_->Dial(url);
    if (!dialed.ok()) co_return dialed.err;
    std::string peer = dialed.value->ws.next_layer().RemoteAddr();
    *trans = wire::NewExtenderTransport(std::move(dialed.value->ws), wire::NewRemoteAddr("tcp", peer));
    dialed.value.reset();
    log::Infof("Authenticating..");
    wire::ExtenderVerifyRequest_v1 req;
    req.ClientID = self->params_.ClientID;
    req.ClientSecret = self->params_.ClientSecret;
    req.ClientVersion = buildinfo::version;
    req.Extender = extender;
    if (Error err = co_await self->send(*trans, req, "Failed to encode extender verify request: %v",
                                        "Failed to send extender verify request: %v"))
      co_return err;
    // Only one message is read here, and it has no limit of its own beyond the outer one.
    auto m = co_await trans->ReadControlMessage();
    co_return CheckExtenderReply<wire::ExtenderVerifyReply_v1>(m, kVerifyTexts);
  };
  auto r = co_await Bounded(attempt(self, trans, url, extender), limit);
  // An empty optional means the limit ran out. The probe connection is closed whenever it was
  // opened, even on success, because it only proves reachability.
  Error err = r ? *r : DeadlineExceeded();
  if (*trans) co_await trans->Close();
  if (!err) log::Debugf("Extender %s is connected to %s", extender, url);
  co_return err;
}

net::awaitable<Result<net::AnyStream>> Client::DialContext(std::string network, std::string address,
                                                           Clock::duration limit) {
  using R = Result<net::AnyStream>;
  auto self = shared_from_this();
  const std::string url = params_.ExtenderConnectURL;
  log::Debugf("Connection[%s/%s]: Connecting to %s", network, address, url);
  auto trans = std::make_shared<wire::ExtenderTransport>();
  // The remote address uses the part of the address left after ParseExtenderPrefix, while the full
  // address is sent in the request.
  auto remote = wire::NewRemoteAddr(network, hostport::ParseExtenderPrefix(address).rest);
  auto attempt = [](std::shared_ptr<Client> self, std::shared_ptr<wire::ExtenderTransport> trans, std::string url,
                    std::string network, std::string address, wire::RemoteAddr remote) -> net::awaitable<Error> {
    auto dialed = co_await self->dialer_->Dial(url);
    if (!dialed.ok()) co_return dialed.err;
    *trans = wire::NewExtenderTransport(std::move(dialed.value->ws), remote);
    dialed.value.reset();
    log::Infof("Connection[%s/%s]: Authenticating..", network, address);
    wire::ExtenderConnectRequest_v1 req;
    req.ClientID = self->params_.ClientID;
    req.ClientSecret = self->params_.ClientSecret;
    req.ClientVersion = buildinfo::version;
    req.Network = network;
    req.Address = address;
    if (Error err = co_await self->send(*trans, req, "Failed to encode extender connect request: %v",
                                        "Failed to send extender connect request: %v"))
      co_return err;
    auto m = co_await trans->ReadControlMessage();
    co_return CheckExtenderReply<wire::ExtenderConnectReply_v1>(m, kConnectTexts);
  };
  auto r = co_await Bounded(attempt(self, trans, url, network, address, remote), limit);
  Error err = r ? *r : DeadlineExceeded();
  // On failure any opened transport is closed. On success it gets keepalive and is moved into an
  // extenderConnection that becomes the returned stream.
  if (err) {
    if (*trans) co_await trans->Close();
    co_return R(err);
  }
  co_await trans->Transport()->SetKeepalive(params_.WsKeepAliveInterval);
  log::Debugf("Connected to %s/%s via %s", network, address, url);
  co_return R(net::AnyStream(std::make_shared<extenderConnection>(std::move(*trans), std::move(remote))));
}

// --- Status reports -----------------------------------------------------------------

net::awaitable<Error> Client::StatusUpdate(std::string status) {
  // The status message carries the extender start time, and the application IDs are supplied
  // through a callable. It is sent on the main control transport.
  auto msg = BuildStatusMessage(status, params_.ExtenderStartTimeUTC, [] { return FormatAppIds("rdp-proxy"); });
  if (!msg.ok()) co_return msg.err;
  co_return co_await send(trans_, msg.value, "Failed to encode status message request: %v",
                          "Failed to send status message request: %v");
}

}  // namespace wp::control
