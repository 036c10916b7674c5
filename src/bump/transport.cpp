#include "bump/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "net/runtime.hpp"
#include "util/format.hpp"
#include "util/hostport.hpp"

namespace wp::bump {

using net::use_nothrow;
using Strand = asio::strand<asio::io_context::executor_type>;

// A pooled connection has a strand of its own: it outlives the browser connection
// (and strand) that opened it, and its stream must only be driven from one strand.
struct Transport::persistConn {
  persistConn(std::string k, Strand st, net::AnyStream stream) : key(std::move(k)), strand(st), s(std::move(stream)) {}
  std::string key;
  Strand strand;
  net::AnyStream s;
  beast::flat_buffer buf;
  Clock::time_point idleSince;
};

namespace {

template <class T>
awaitable<T> onStrand(const Strand& s, awaitable<T> op) {
  co_return co_await asio::co_spawn(s, std::move(op), asio::use_awaitable);
}

awaitable<error_code> writeOn(net::AnyStream& s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), use_nothrow);
  (void)n;
  co_return ec;
}

using RespParser = http::response_parser<http::buffer_body>;

awaitable<error_code> readHead(std::shared_ptr<Transport::persistConn> pc, std::shared_ptr<RespParser> p,
                               Clock::duration limit) {
  pc->s.SetReadDeadline(Clock::now() + limit);
  auto [ec, n] = co_await http::async_read_header(pc->s, pc->buf, *p, use_nothrow);
  (void)n;
  pc->s.SetReadDeadline(net::AnyStream::NoDeadline());
  co_return ec;
}

Error ioError(const error_code& ec) {
  if (ec == asio::error::timed_out) return Error::New("net/http: timeout awaiting response headers");
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return Error::New("EOF");
  return Error::FromCode(ec);
}

}  // namespace

// The response body: read on the connection's strand; a cleanly finished body gives
// the connection back to the pool.
class connBody final : public Body {
 public:
  connBody(std::shared_ptr<Transport> t, std::shared_ptr<Transport::persistConn> pc, std::shared_ptr<RespParser> p,
           bool keep, std::function<void(std::shared_ptr<Transport::persistConn>)> put)
      : t_(std::move(t)), pc_(std::move(pc)), p_(std::move(p)), keep_(keep), put_(std::move(put)) {}
  ~connBody() override { Close(); }

  awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer b) override {
    if (!pc_) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
    auto pc = pc_;
    auto p = p_;
    auto res = co_await onStrand(pc->strand, [](std::shared_ptr<Transport::persistConn> pc, std::shared_ptr<RespParser> p,
                                                asio::mutable_buffer b) -> awaitable<std::tuple<error_code, std::size_t>> {
      ParserBody<net::AnyStream, false> body(pc->s, pc->buf, p);
      co_return co_await body.Read(b);
    }(pc, p, b));
    auto [ec, n] = res;
    if (ec == asio::error::eof && p_->is_done()) {
      if (keep_) put_(std::move(pc_));
      else pc_->s.Close();
      pc_.reset();
    } else if (ec) {
      pc_->s.Close();
      pc_.reset();
    }
    co_return res;
  }

  void Close() override {
    if (pc_) {
      pc_->s.Close();
      pc_.reset();
    }
  }

 private:
  std::shared_ptr<Transport> t_;
  std::shared_ptr<Transport::persistConn> pc_;
  std::shared_ptr<RespParser> p_;
  bool keep_;
  std::function<void(std::shared_ptr<Transport::persistConn>)> put_;
};

std::vector<std::string> ClientResponse::HeadLines() const {
  std::vector<std::string> out;
  out.push_back(Sprintf("HTTP/%d.%d %d %s", version / 10, version % 10, status, reason));
  for (const auto& f : header) out.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  return out;
}

Transport::~Transport() { CloseIdleConnections(); }

void Transport::CloseIdleConnections() {
  std::deque<std::shared_ptr<persistConn>> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
  for (auto& pc : idle) asio::post(pc->strand, [pc] { pc->s.Close(); });
}

std::size_t Transport::IdleCount() {
  std::lock_guard lk(mu_);
  return idle_.size();
}

std::shared_ptr<Transport::persistConn> Transport::takeIdle(const std::string& key) {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto pc = *it;
    if (now - pc->idleSince > opts_.idleLifetime || !pc->s.IsOpen()) {
      asio::post(pc->strand, [pc] { pc->s.Close(); });
      it = idle_.erase(it);
      continue;
    }
    if (pc->key == key) {
      idle_.erase(it);
      return pc;
    }
    ++it;
  }
  return nullptr;
}

void Transport::putIdle(std::shared_ptr<persistConn> pc) {
  std::lock_guard lk(mu_);
  pc->idleSince = Clock::now();
  idle_.push_back(std::move(pc));
  while (idle_.size() > opts_.maxIdle) {
    auto old = idle_.front();
    idle_.pop_front();
    asio::post(old->strand, [old] { old->s.Close(); });
  }
}

awaitable<Result<std::shared_ptr<ClientResponse>>> Transport::RoundTrip(std::shared_ptr<Request> r) {
  auto self = shared_from_this();
  std::string scheme(r->url.scheme());
  if (!scheme.empty() && scheme != "http") co_return Error::New(Sprintf("unsupported protocol scheme %q", scheme));
  std::string authority = !r->url.encoded_host().empty() ? std::string(r->url.encoded_host_and_port()) : r->host;
  auto hp = hostport::Parse(authority);
  if (hp.host.empty()) co_return Error::New("http: no Host in request URL");
  const std::string key = hostport::Join(hp.host, hp.port.empty() ? "80" : hp.port);

  std::string target(r->url.encoded_target());
  if (target.empty() || target[0] != '/') target = "/" + target;
  std::string head = r->method + " " + target + " HTTP/1.1\r\nHost: " + (r->host.empty() ? authority : r->host) + "\r\n";
  for (const auto& f : r->header) {
    if (f.name() == http::field::content_length || f.name() == http::field::transfer_encoding ||
        f.name() == http::field::trailer)
      continue;
    head.append(f.name_string());
    head += ": ";
    head.append(f.value());
    head += "\r\n";
  }
  bool chunked = false;
  if (r->body && r->contentLength > 0) head += "Content-Length: " + std::to_string(r->contentLength) + "\r\n";
  else if (r->body && r->contentLength < 0) {
    head += "Transfer-Encoding: chunked\r\n";
    chunked = true;
  } else if (r->method == "POST" || r->method == "PUT" || r->method == "PATCH")
    head += "Content-Length: 0\r\n";
  head += "\r\n";

  for (int attempt = 0;; ++attempt) {
    auto pc = takeIdle(key);
    const bool reused = pc != nullptr;
    if (!pc) {
      auto ex = co_await asio::this_coro::executor;
      auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
      Strand strand = asio::make_strand(ioc);
      auto dialed = co_await onStrand(strand, dial_(*r->ctx, key));
      if (dialed.err) co_return dialed.err;
      pc = std::make_shared<persistConn>(key, strand, dialed.value);
    }
    error_code ec = co_await onStrand(pc->strand, writeOn(pc->s, head));
    bool bodySent = false;
    if (!ec && r->body && r->contentLength != 0) {
      bodySent = true;
      char buf[4096];
      for (;;) {
        auto [rec, n] = co_await r->body->Read(asio::buffer(buf));
        if (n > 0) {
          std::string piece(buf, n);
          if (chunked) piece = Sprintf("%x\r\n", n) + piece + "\r\n";
          ec = co_await onStrand(pc->strand, writeOn(pc->s, std::move(piece)));
          if (ec) break;
        }
        if (rec == asio::error::eof) break;
        if (rec) {
          co_await onStrand(pc->strand, [](std::shared_ptr<persistConn> pc) -> awaitable<void> {
            pc->s.Close();
            co_return;
          }(pc));
          co_return Error::FromCode(rec);
        }
      }
      if (!ec && chunked) ec = co_await onStrand(pc->strand, writeOn(pc->s, "0\r\n\r\n"));
    }
    std::shared_ptr<RespParser> parser;
    if (!ec) {
      for (;;) {
        parser = std::make_shared<RespParser>();
        parser->header_limit(1 << 20);
        parser->body_limit(boost::none);
        if (r->method == "HEAD") parser->skip(true);
        ec = co_await onStrand(pc->strand, readHead(pc, parser, opts_.responseHeaderTimeout));
        if (ec || parser->get().result_int() != 100) break;
      }
    }
    if (ec) {
      co_await onStrand(pc->strand, [](std::shared_ptr<persistConn> pc) -> awaitable<void> {
        pc->s.Close();
        co_return;
      }(pc));
      // A pooled connection the target had already closed: try once on a new one.
      if (reused && !bodySent && attempt == 0 &&
          (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe))
        continue;
      co_return ioError(ec);
    }
    auto resp = std::make_shared<ClientResponse>();
    const auto& res = parser->get();
    resp->status = res.result_int();
    resp->version = res.version();
    resp->reason = std::string(res.reason());
    for (const auto& f : res) resp->header.insert(f.name_string(), f.value());
    resp->contentLength = parser->content_length() ? static_cast<std::int64_t>(*parser->content_length()) : -1;
    const bool keep = parser->keep_alive();
    auto put = [self](std::shared_ptr<persistConn> p) { self->putIdle(std::move(p)); };
    if (parser->is_done()) {
      if (keep) putIdle(pc);
      else asio::post(pc->strand, [pc] { pc->s.Close(); });
    } else {
      resp->body = std::make_shared<connBody>(self, pc, parser, keep, put);
    }
    co_return resp;
  }
}

}  // namespace wp::bump
