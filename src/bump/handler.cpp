#include "bump/handler.hpp"

#include <boost/asio/write.hpp>

#include "bump/plain.hpp"
#include "bump/transport.hpp"
#include "bump/tunnel.hpp"
#include "log/log.hpp"
#include "net/runtime.hpp"
#include "util/hostport.hpp"

namespace wp::bump {

using net::use_nothrow;

Result<std::shared_ptr<SSLBumpHandler>> NewHandler(CertRef caCert, KeyRef caKey, std::shared_ptr<Handler> httpHandler,
                                                   std::shared_ptr<Handler> httpsHandler,
                                                   std::shared_ptr<SessionResolver> sessionResolver,
                                                   std::shared_ptr<SessionDialer> sessionDialer,
                                                   std::chrono::steady_clock::duration targetConnectTimeout,
                                                   std::chrono::steady_clock::duration forwardTimeout,
                                                   std::chrono::steady_clock::duration idleTimeout,
                                                   const std::vector<std::string>& tlsInsecureVerifyDomains,
                                                   const std::vector<std::string>& tlsInsecureVerifyCertSubjects,
                                                   HandlerOptions opts) {
  if (!caCert) return Error::New("CA certificate missing");
  if (!caKey) return Error::New("CA private key missing");
  if (!httpHandler) return Error::New("HttpHandler is required");
  if (!httpsHandler) return Error::New("HttpsHandler is required");
  if (!sessionResolver) return Error::New("SessionResolver is required");
  if (!sessionDialer) return Error::New("SessionDialer is required");
  auto h = std::make_shared<SSLBumpHandler>();
  h->httpHandler = std::move(httpHandler);
  h->httpsHandler = std::move(httpsHandler);
  h->sessionResolver = std::move(sessionResolver);
  h->sessionDialer = std::move(sessionDialer);
  h->caCert = caCert;
  h->caKey = caKey;
  using namespace std::chrono_literals;
  h->targetConnectTimeout = targetConnectTimeout == targetConnectTimeout.zero() ? 30s : targetConnectTimeout;
  h->forwardTimeout = forwardTimeout == forwardTimeout.zero() ? 60s : forwardTimeout;
  h->idleTimeout = idleTimeout == idleTimeout.zero() ? 60s : idleTimeout;
  auto issuer = CertIssuer::New(caCert, caKey, opts.issuer);
  if (issuer.err) return issuer.err;
  auto exc = CertExceptions::Parse(tlsInsecureVerifyDomains, tlsInsecureVerifyCertSubjects);
  if (exc.err) return exc.err;
  h->verifier.issuer = issuer.value;
  h->verifier.trust = opts.trust;
  h->verifier.exceptions = std::make_shared<const CertExceptions>(std::move(exc.value));
  return h;
}

std::int64_t SSLBumpHandler::NextID(const std::string& remote) {
  std::lock_guard lk(m);
  auto n = id++;
  log::Debugf("conn %d: new connection to %s", n, remote);
  return n;
}

std::vector<std::string> RedactedHeadLines(const std::vector<std::string>& lines, bool proxyAuthOnly) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  // Named strings, not temporaries: g++ 12 warns falsely on moving short literals in.
  static const std::string proxyAuth = "Proxy-Authorization: <redacted>", auth = "Authorization: <redacted>",
                           cookie = "Cookie: <redacted>", setCookie = "Set-Cookie: <redacted>";
  for (const auto& l : lines) {
    auto starts = [&](std::string_view p) { return l.size() >= p.size() && beast::iequals(l.substr(0, p.size()), p); };
    if (starts("Proxy-Authorization:")) out.push_back(proxyAuth);
    else if (!proxyAuthOnly && starts("Authorization:")) out.push_back(auth);
    else if (!proxyAuthOnly && starts("Cookie:")) out.push_back(cookie);
    else if (!proxyAuthOnly && starts("Set-Cookie:")) out.push_back(setCookie);
    else out.push_back(l);
  }
  return out;
}

awaitable<void> SSLBumpHandler::ServeHTTP(ResponseWriter& w, std::shared_ptr<Request> r) {
  if (log::TraceEnabled(5)) {
    log::NOVUTrace(5, "http %s request:", r->method);
    // Every credential header is masked, not only the proxy's: a trace must not leak one.
    for (const auto& l : RedactedHeadLines(r->HeadLines(), false)) log::NOVUTrace(5, "%s", l);
  }
  if (r->method == "CONNECT") co_await serveHTTPConnect(w, r);
  else co_await serveHTTPPlain(w, r);
}

namespace {

awaitable<void> writeStatus(ResponseWriter& w, int code) {
  w.WriteHeader(code);
  co_await w.Write("");
}

}  // namespace

awaitable<void> SSLBumpHandler::serveHTTPConnect(ResponseWriter& w, std::shared_ptr<Request> r) {
  if (r->ProtoMajor() != 1 || r->ProtoMinor() != 1) {
    log::Debugf("unsupported HTTP protocol %d.%d", r->ProtoMajor(), r->ProtoMinor());
    co_return co_await writeStatus(w, 505);
  }
  if (r->method != "CONNECT") {
    log::Debugf("method '%s' not allowed", r->method);
    co_return co_await writeStatus(w, 405);
  }
  auto sid = sessionResolver->ResolveSessionID(r->header);
  if (sid.err) {
    log::Debugf("failed to resolve session for http %s request: %v", r->method, sid.err);
    co_return co_await writeStatus(w, 403);
  }
  auto hp = hostport::Parse(r->target);
  if (hp.host.empty()) {
    log::Debugf("invalid host '%s' in http CONNECT request", hp.host);
    co_return co_await writeStatus(w, 400);
  }
  if (hp.port.empty()) {
    log::Debugf("invalid port '%s' in http CONNECT request", hp.port);
    co_return co_await writeStatus(w, 400);
  }
  std::uint64_t port = 0;
  bool numeric = hp.port.size() <= 19;
  for (char ch : hp.port) numeric = numeric && ch >= '0' && ch <= '9';
  if (!numeric) {
    log::Debugf("invalid port '%s' in http CONNECT request: %v", hp.port,
                Sprintf("strconv.Atoi: parsing %q: invalid syntax", hp.port));
    co_return co_await writeStatus(w, 400);
  }
  port = std::stoull(hp.port);
  if (port < 1 || port > 65535) {
    log::Debugf("invalid port '%s' in http CONNECT request", hp.port);
    co_return co_await writeStatus(w, 400);
  }
  const auto timeRequested = Clock::now();
  const std::string address = hostport::Join(hp.host, hp.port);
  Context dctx = *r->ctx;
  dctx.deadline = timeRequested + targetConnectTimeout;
  auto dialed = co_await net::WithTimeout(sessionDialer->DialSessionContext(dctx, sid.value, "tcp", address),
                                          targetConnectTimeout);
  Error derr = !dialed ? Error::New("i/o timeout") : dialed->err;
  if (derr) {
    log::Debugf("failed to open target connection to %s: %v", address, derr);
    co_return co_await writeStatus(w, 502);
  }
  net::AnyStream dst = dialed->value;
  auto* hj = dynamic_cast<Hijacker*>(&w);
  if (!hj) {
    log::Debugf("failed to hijack client connection");
    dst.Close();
    co_return co_await writeStatus(w, 500);
  }
  auto taken = hj->Hijack();
  if (taken.err) {
    log::Debugf("failed to hijack client connection: %v", taken.err);
    dst.Close();
    co_return co_await writeStatus(w, 500);
  }
  net::AnyStream src = taken.value.conn;
  std::string line = r->Proto() + " 200 OK\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(src, asio::buffer(line), use_nothrow);
  (void)n;
  if (ec) {
    log::Debugf("failed to write response to client: %v", Error::FromCode(ec));
    src.Close();
    dst.Close();
    co_return;
  }
  auto sbc = newConnection(shared_from_this(), dst, src, sid.value, timeRequested, address);
  // Bytes a browser sent right behind the CONNECT head belong to its TLS hello.
  sbc->early = std::move(taken.value.buffered);
  if (auto herr = co_await sbc->handshake()) {
    log::Debugf("conn %d: client side TLS handshake failed: %v", sbc->id, herr);
    co_return;
  }
  co_await sbc->serve();
}

awaitable<Error> Forward(ResponseWriter& w, std::shared_ptr<Request> r) {
  if (auto* hw = dynamic_cast<httpResponseWriter*>(&w)) co_return co_await hw->forward(r);
  if (auto* sw = dynamic_cast<sslBumpResponseWriter*>(&w)) co_return co_await sw->forward(r);
  co_return Error::New("invalid response writer type " + w.TypeName());
}

std::optional<boost::urls::url> GetRequestFullURL(const Request& r) {
  if (!r.ctx) return std::nullopt;
  const auto* v = r.ctx->Value(kMetaKey);
  if (!v) return std::nullopt;
  const auto* m = std::any_cast<requestMeta>(v);
  if (!m) return std::nullopt;
  return m->fullURL;
}

std::string GetRequestSessionID(const Request& r) {
  if (!r.ctx) return {};
  const auto* v = r.ctx->Value(kMetaKey);
  if (!v) return {};
  const auto* m = std::any_cast<requestMeta>(v);
  return m ? m->sessionID : std::string();
}

awaitable<Result<std::string>> ReadRequestBody(Request& r) {
  if (!r.body) co_return std::string();
  auto [ec, data] = co_await ReadAll(*r.body);
  if (ec) co_return Error::FromCode(ec);
  r.body->Close();
  r.body = std::make_shared<responseBody>(data);
  co_return data;
}

awaitable<void> ReplaceRequestBody(Request& r, std::string data) {
  if (r.contentLength != -1) r.contentLength = static_cast<std::int64_t>(data.size());
  if (r.body) {
    co_await DrainBody(*r.body);
    r.body->Close();
  }
  r.body = std::make_shared<responseBody>(std::move(data));
}

}  // namespace wp::bump
