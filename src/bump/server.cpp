#include "bump/server.hpp"

#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "net/runtime.hpp"

namespace wp::bump {

namespace {

using net::use_nothrow;

// Small responses are held so that a complete one gets a Content-Length.
constexpr std::size_t kHoldLimit = 4096;
constexpr std::uint64_t kMaxDrain = 256 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

class serverResponseWriter final : public ResponseWriter, public Hijacker {
 public:
  serverResponseWriter(net::AnyStream& conn, const Request& req, beast::flat_buffer& buf)
      : conn_(conn), req_(req), buf_(buf) {}

  http::fields& Header() override { return hdr_; }
  void WriteHeader(int code) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = code;
  }
  std::string TypeName() const override { return "*bump.serverResponseWriter"; }

  awaitable<Result<std::size_t>> Write(std::string_view data) override {
    if (hijacked_) co_return Error::New("http: connection has been hijacked");
    if (err_) co_return err_;
    WriteHeader(200);
    if (!headSent_ && held_.size() + data.size() <= kHoldLimit) {
      held_.append(data);
      co_return data.size();
    }
    if (!headSent_) {
      auto e = co_await sendHead(false);
      if (e) co_return e;
    }
    auto e = co_await sendBody(data);
    if (e) co_return e;
    co_return data.size();
  }

  Result<Hijacked> Hijack() override {
    if (hijacked_) return Error::New("http: connection has been hijacked");
    if (headSent_) return Error::New("http: response already written");
    hijacked_ = true;
    Hijacked h;
    h.conn = conn_;
    h.buffered.assign(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    buf_.shrink_to_fit();  // a tunnel keeps this connection's frame, not its bytes
    return h;
  }

  // Completes the response; false when the connection cannot be kept.
  awaitable<bool> Finish() {
    if (hijacked_) co_return false;
    WriteHeader(200);
    if (!headSent_) {
      if (auto e = co_await sendHead(true)) co_return false;
    }
    if (mode_ == Mode::chunked && !err_) {
      auto [ec, n] = co_await asio::async_write(conn_, asio::buffer("0\r\n\r\n", 5), use_nothrow);
      (void)n;
      if (ec) err_ = Error::FromCode(ec);
    }
    co_return !err_ && mode_ != Mode::close && !closeAfter_;
  }

  bool hijacked() const { return hijacked_; }

 private:
  enum class Mode { fixed, chunked, close, none };

  awaitable<Error> sendHead(bool complete) {
    headSent_ = true;
    const bool head = req_.method == "HEAD";
    const bool allowed = bodyAllowed(status_);
    hdr_.erase(http::field::transfer_encoding);
    if (!allowed) {
      mode_ = Mode::none;
    } else if (hdr_.count(http::field::content_length)) {
      mode_ = Mode::fixed;
    } else if (complete) {
      mode_ = Mode::fixed;
      if (!(head && held_.empty())) hdr_.set(http::field::content_length, std::to_string(held_.size()));
    } else if (req_.version >= 11) {
      mode_ = Mode::chunked;
      hdr_.set(http::field::transfer_encoding, "chunked");
    } else {
      mode_ = Mode::close;
      hdr_.set(http::field::connection, "close");
    }
    if (beast::iequals(hdr_[http::field::connection], "close")) closeAfter_ = true;
    if (req_.version < 11 && !beast::iequals(req_.header[http::field::connection], "keep-alive")) closeAfter_ = true;
    if (beast::iequals(req_.header[http::field::connection], "close")) closeAfter_ = true;
    if (closeAfter_ && !beast::iequals(hdr_[http::field::connection], "close")) hdr_.set(http::field::connection, "close");
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
    for (const auto& f : hdr_) {
      out.append(f.name_string());
      out += ": ";
      out.append(f.value());
      out += "\r\n";
    }
    out += "\r\n";
    auto [ec, n] = co_await asio::async_write(conn_, asio::buffer(out), use_nothrow);
    (void)n;
    if (ec) co_return err_ = Error::FromCode(ec);
    std::string held = std::move(held_);
    held_.clear();
    if (!held.empty()) co_return co_await sendBody(held);
    co_return Error();
  }

  awaitable<Error> sendBody(std::string_view data) {
    if (data.empty() || mode_ == Mode::none || req_.method == "HEAD") co_return Error();
    error_code ec;
    std::size_t n = 0;
    if (mode_ == Mode::chunked) {
      char hexlen[32];
      int l = std::snprintf(hexlen, sizeof hexlen, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(hexlen, static_cast<std::size_t>(l)), asio::buffer(data),
                                             asio::buffer("\r\n", 2)};
      std::tie(ec, n) = co_await asio::async_write(conn_, bufs, use_nothrow);
    } else {
      std::tie(ec, n) = co_await asio::async_write(conn_, asio::buffer(data), use_nothrow);
    }
    if (ec) co_return err_ = Error::FromCode(ec);
    co_return Error();
  }

  net::AnyStream& conn_;
  const Request& req_;
  beast::flat_buffer& buf_;
  http::fields hdr_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool hijacked_ = false;
  bool closeAfter_ = false;
  Mode mode_ = Mode::none;
  std::string held_;
  Error err_;
};

// Answers a head that cannot be served, then ends the connection. The close lingers
// briefly, reading what the browser still sends, so that unread bytes do not turn the
// answer into a reset that destroys it.
awaitable<void> refuseHead(net::AnyStream& conn, const error_code& why) {
  static constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  static constexpr std::string_view kTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  const auto text = why == http::error::header_limit ? kTooLarge : kBadRequest;
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(text), use_nothrow);
  (void)n;
  if (ec) co_return;
  if (auto* s = conn.TcpSocket()) {
    error_code ignored;
    s->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  conn.SetReadDeadline(Clock::now() + kLingerTime);
  char tmp[4096];
  for (std::size_t total = 0; total < kMaxDrain;) {
    auto [rec, rn] = co_await conn.async_read_some(asio::buffer(tmp), use_nothrow);
    if (rec) break;
    total += rn;
  }
}

// Leftover body: read it away when small, else give up the connection. A coroutine
// of its own so that its buffer is not part of the connection's frame, which a
// CONNECT tunnel keeps for its whole life.
awaitable<bool> drainBody(ParserBody<net::AnyStream, true>& body) {
  char tmp[4096];
  std::uint64_t total = 0;
  while (!body.Done()) {
    auto [rec, rn] = co_await body.Read(asio::buffer(tmp));
    total += rn;
    if ((rec && rec != asio::error::eof) || total > kMaxDrain) co_return false;
    if (rec) break;
  }
  co_return true;
}

}  // namespace

awaitable<void> ServeConn(net::AnyStream conn, std::shared_ptr<Handler> h, ServerOptions opts) {
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    if (!first && buf.size() == 0) {
      // Between requests the wait is unlimited; the header limit starts with its bytes.
      auto [ec, n] = co_await conn.async_read_some(buf.prepare(4096), use_nothrow);
      if (ec) break;
      buf.commit(n);
    }
    first = false;
    using Parser = http::request_parser<http::buffer_body>;
    auto parser = std::make_shared<Parser>();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    conn.SetReadDeadline(Clock::now() + opts.readHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(conn, buf, *parser, use_nothrow);
    (void)n;
    conn.SetReadDeadline(net::AnyStream::NoDeadline());
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::timed_out &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
        co_await refuseHead(conn, ec);
      break;
    }
    conn.SetWriteDeadline(Clock::now() + opts.writeTimeout);

    auto req = std::make_shared<Request>();
    FillRequestHead(*req, parser->get());
    req->remoteAddr = conn.RemoteAddr();
    std::shared_ptr<ParserBody<net::AnyStream, true>> body;
    if (!parser->is_done()) {
      body = std::make_shared<ParserBody<net::AnyStream, true>>(conn, buf, parser);
      req->body = body;
      req->contentLength = parser->content_length() ? static_cast<std::int64_t>(*parser->content_length()) : -1;
    }
    serverResponseWriter w(conn, *req, buf);
    co_await h->ServeHTTP(w, req);
    if (w.hijacked()) co_return;
    bool keep = co_await w.Finish();
    if (keep && body && !body->Done()) keep = co_await drainBody(*body);
    if (!keep || !parser->keep_alive()) break;
  }
  conn.Close();
}

awaitable<void> Serve(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Handler> h, ServerOptions opts) {
  auto& ioc = static_cast<asio::io_context&>(asio::query(acceptor.get_executor(), asio::execution::context));
  for (;;) {
    auto strand = asio::make_strand(ioc);
    asio::ip::tcp::socket sock(strand);
    auto [ec] = co_await acceptor.async_accept(sock, use_nothrow);
    if (ec) {
      // Aborted first: the acceptor may already be gone when its closing cancels us.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      log::Debugf("accept failed: %v", ec.message());
      continue;
    }
    // Responses go out as head and body pieces: without this, delayed ACKs stall
    // every keep-alive request for tens of milliseconds.
    error_code nec;
    sock.set_option(asio::ip::tcp::no_delay(true), nec);
    net::Spawn(strand, ServeConn(net::MakeTcpStream(std::move(sock)), h, opts));
  }
}

}  // namespace wp::bump
