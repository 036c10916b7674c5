#include "bump/plain.hpp"

#include "bump/transport.hpp"
#include "log/log.hpp"
#include "util/hostport.hpp"

namespace wp::bump {

void SSLBumpHandler::evictHttpPlainTransport(std::shared_ptr<Transport>& t) {
  // Requests still running on it keep going; only its idle connections close.
  if (t) t->CloseIdleConnections();
}

std::shared_ptr<Transport> SSLBumpHandler::getHttpPlainTransport(const std::string& sessionID) {
  std::lock_guard lk(m);
  if (auto* t = httpTransports.Get(sessionID)) return *t;
  std::weak_ptr<SessionDialer> dialer = sessionDialer;
  Transport::Options opts;
  opts.responseHeaderTimeout = forwardTimeout;
  auto t = std::make_shared<Transport>(
      [dialer, sessionID](const Context& ctx, std::string address) -> awaitable<Result<net::AnyStream>> {
        auto d = dialer.lock();
        if (!d) co_return Error::New("session dialer gone");
        co_return co_await d->DialSessionContext(ctx, sessionID, "tcp", std::move(address));
      },
      opts);
  httpTransports.Add(sessionID, t);
  return t;
}

std::size_t SSLBumpHandler::TransportCount() {
  std::lock_guard lk(m);
  return httpTransports.Len();
}

awaitable<void> SSLBumpHandler::serveHTTPPlain(ResponseWriter& w, std::shared_ptr<Request> r) {
  auto sid = sessionResolver->ResolveSessionID(r->header);
  if (sid.err) {
    log::Debugf("failed to resolve session for http %s request: %v", r->method, sid.err);
    w.WriteHeader(403);
    co_await w.Write("");
    co_return;
  }
  requestMeta meta;
  meta.fullURL = r->url;
  if (meta.fullURL.scheme().empty()) meta.fullURL.set_scheme("http");
  if (meta.fullURL.encoded_host().empty()) {
    auto hp = hostport::Parse(r->host);
    SetURLAuthority(meta.fullURL, hp.host, hp.port);
  }
  meta.sessionID = sid.value;
  auto ctx = std::make_shared<Context>(*r->ctx);
  ctx->values[std::string(kMetaKey)] = meta;
  auto req = r->WithContext(ctx);
  req->header.erase(http::field::proxy_authorization);
  std::string client = hostport::Parse(req->remoteAddr).host;
  auto xff = req->header.find("X-Forwarded-For");
  std::string value = xff != req->header.end() ? std::string(xff->value()) + ", " + client : client;
  req->header.erase("X-Forwarded-For");
  req->header.set("X-Forwarded-For", value);
  httpResponseWriter hw(shared_from_this(), sid.value, w);
  co_await httpHandler->ServeHTTP(hw, req);
}

awaitable<Error> httpResponseWriter::forward(std::shared_ptr<Request> r) {
  if (log::TraceEnabled(5)) {
    log::NOVUTrace(5, "forwarding request:");
    for (const auto& l : RedactedHeadLines(r->HeadLines(), false)) log::NOVUTrace(5, "%s", l);
  }
  auto t = h->getHttpPlainTransport(sessionID);
  auto res = co_await t->RoundTrip(r);
  if (res.err) {
    co_await WriteError(srcW, res.err.message(), 503);
    co_return Errorf("failed to forward http request: %w", res.err);
  }
  auto& resp = *res.value;
  if (log::TraceEnabled(5)) {
    std::string head;
    for (const auto& l : RedactedHeadLines(resp.HeadLines(), false)) head += l + "\n";
    log::NOVUTraceMultiline(5, "forwarding response:\n" + head);
  }
  for (const auto& f : resp.header) {
    // Framing is the front-end writer's job: it re-frames what it streams.
    if (f.name() == http::field::transfer_encoding) continue;
    if (f.name() == http::field::content_length && resp.contentLength < 0) continue;
    srcW.Header().insert(f.name_string(), f.value());
  }
  srcW.WriteHeader(resp.status);
  if (resp.body) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await resp.body->Read(asio::buffer(buf));
      if (n > 0) {
        auto wr = co_await srcW.Write(std::string_view(buf, n));
        if (wr.err) {
          log::NOVUTrace(5, "http response forward error: %v", wr.err);
          break;
        }
      }
      if (ec == asio::error::eof) break;
      if (ec) {
        log::NOVUTrace(5, "http response forward error: %v", Error::FromCode(ec));
        break;
      }
    }
    resp.body->Close();
  } else {
    co_await srcW.Write("");
  }
  co_return Error();
}

}  // namespace wp::bump
