/*
 * Carries whole WebSocket messages over one Beast stream and turns the peer's close into
 * close-code errors. Each public call first takes one of three AsyncMutex locks: read_m_ for
 * reads, write_m_ for writes and the close frame, and m_ for Close and keep-alive changes. It then
 * moves onto the connection's strand through OnStrand, where a static Do* coroutine runs while
 * holding the transport by shared_ptr. Deadlines are stored as atomics and reach the lower stream
 * only when a strand step starts. The keep-alive loop sends pings through WriteMessage and calls
 * Close when no pong has refreshed its timestamp within the timeout.
 */
#include "wire/ws_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "log/log.hpp"
#include "util/format.hpp"

namespace wp::wire {

namespace {

using boost::system::error_code;

// Names the standard close codes for error text. Codes outside the switch give an empty string, so
// the message shows only the number.
const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

class CloseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket.close"; }
  // Example: code 1008 gives "websocket: close 1008 (policy violation)", and 4000 gives
  // "websocket: close 4000".
  std::string message(int code) const override {
    const char* n = CloseCodeName(code);
    if (*n) return Sprintf("websocket: close %d (%s)", code, n);
    return Sprintf("websocket: close %d", code);
  }
};

// Rebuilds a time point from the tick count kept in the atomic deadline fields. A stored 0 gives
// the clock's epoch.
Clock::time_point FromRep(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

// Host and port of "host:port", "[v6]:port", "host" or a bare IPv6 address.
void SplitAddress(std::string_view a, std::string& host, std::string& port) {
  // Removes only a matching outer pair of brackets, so "[::1]" becomes "::1" but "[::1" is left
  // unchanged.
  auto strip = [](std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::string(h);
  };
  // The port is the run of digits after the last colon. If that run is empty or holds any
  // non-digit, there is no port.
  auto colon = a.rfind(':');
  bool digits = colon != std::string_view::npos && colon + 1 < a.size();
  for (std::size_t i = colon + 1; digits && i < a.size(); ++i) digits = a[i] >= '0' && a[i] <= '9';
  error_code ec;
  // A string that parses whole as an IP address is not split. For example, "::1" would otherwise
  // yield host ":" and port "1". "[::1]:8080" fails to parse and so splits into "::1" and "8080".
  if (digits) { asio::ip::make_address(std::string(a), ec); if (!ec) digits = false; }  // bare IPv6
  if (digits) {
    host = strip(a.substr(0, colon));
    port = std::string(a.substr(colon + 1));
  } else {
    host = strip(a);
    port.clear();
  }
}

std::string JoinAddress(const std::string& host, const std::string& port) {
  std::string h = host;
  error_code ec;
  auto ip = asio::ip::make_address(h, ec);
  if (!ec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    h = ip.to_string();
  }
  // Any host that still holds a colon gets brackets, so "::1" with port "0" becomes "[::1]:0".
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

}  // namespace

// A single function-local static gives every close error the same category object, so the category
// comparisons in CloseErrorCode match.
const boost::system::error_category& CloseErrorCategory() {
  static const CloseCategory cat;
  return cat;
}

Error NewCloseError(int code, std::string_view text) {
  error_code ec(code, CloseErrorCategory());
  if (text.empty()) return Error::FromCode(ec);
  // With peer text, the result is a wrapper whose message is the code's text, then ": ", then the
  // text, with the bare close error as its cause. For example, 1011 with "boom" gives "websocket:
  // close 1011 (internal server error): boom". CloseErrorCode depends on exactly this shape.
  return Error::Wrap(ec.message() + ": " + std::string(text), Error::FromCode(ec));
}

int CloseErrorCode(const Error& err) {
  if (!err) return 0;
  if (err.code().category() == CloseErrorCategory()) return err.code().value();
  // A close error with the peer's reason text keeps its code one level down, under a
  // message that starts with the code's own text.
  const Error& c = err.cause();
  // This requires three things: the wrapper carries no code of its own, its cause is a close error
  // with no further cause, and the message prefix matches. Deeper wrapping or different text
  // yields 0.
  if (c && !err.code() && c.code().category() == CloseErrorCategory() && !c.cause() &&
      err.message().starts_with(c.message() + ": "))
    return c.code().value();
  return 0;
}

bool IsUnexpectedExtenderTransportError(const Error& err) {
  if (!err) return false;
  // A clean end of stream is recognised either by the asio eof code or by the message text "EOF".
  if (err.code() == asio::error::eof || err.message() == "EOF") return false;
  // 1000, 1001 and 1006 count as expected endings. 1005, meaning a close frame with no status, is
  // reported like any other code.
  switch (CloseErrorCode(err)) {
    case CloseNormalClosure:
    case CloseGoingAway:
    case CloseAbnormalClosure:
      return false;
    default:
      return true;
  }
}

RemoteAddr NewRemoteAddr(std::string network, std::string address) {
  std::string host, port;
  SplitAddress(address, host, port);
  if (!port.empty()) return RemoteAddr(std::move(network), std::move(address));
  // An address that already has a port is kept verbatim. One without a port is normalised through
  // JoinAddress: "localhost" becomes "localhost:0" and "[::1]" becomes "[::1]:0".
  return RemoteAddr(std::move(network), JoinAddress(host, "0"));
}

// ---- AsyncMutex ----

awaitable<bool> AsyncMutex::Lock() {
  // The check runs under mu_. A free lock is taken at once and the completion is posted, so the
  // coroutine resumes through its executor rather than inline. Otherwise the handler is queued and
  // stays suspended until Unlock hands the lock over.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock l(mu_);
        if (!locked_) {
          locked_ = true;
          l.unlock();
          asio::post(std::move(handler));
          return;
        }
        waiters_.push_back(std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
  co_return true;
}

void AsyncMutex::Unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard l(mu_);
    // With no waiters the lock becomes free. Otherwise locked_ stays true while ownership moves to
    // the oldest waiter, so a newcomer cannot slip in between.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock passes straight to the next waiter.
  next->Resume();
}

namespace {
// Unlocks on scope exit.
struct Unlocker {
  AsyncMutex* m;
  // A null pointer makes the destructor do nothing.
  ~Unlocker() {
    if (m) m->Unlock();
  }
};
}  // namespace

// ---- WsTransport ----

WsTransport::WsTransport(WsStream ws, RemoteAddr remote)
    : ex_(ws.get_executor()),
      m_(ex_),
      write_m_(ex_),
      read_m_(ex_),
      ws_(std::move(ws)),
      remote_(std::move(remote)),
      local_(ws_.next_layer().LocalAddr()) {
  // Beast answers pings with pongs of the same payload on its own, between message
  // writes; only pongs need to reach us.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    // Close frames are ignored here as well as pings.
    if (kind != websocket::frame_type::pong) return;
    // The handler is copied out under pong_mu_ and called after the lock is released. This means a
    // handler may call SetPongHandler without deadlocking, and a concurrent replacement cannot
    // destroy it mid-call.
    std::function<void(std::string_view)> h;
    {
      std::lock_guard l(pong_mu_);
      h = pong_handler_;
    }
    if (h) h(std::string_view(payload.data(), payload.size()));
  });
}

WsTransport::~WsTransport() = default;

// Every public operation calls shared_from_this, so the transport must be owned by a shared_ptr,
// as here.
std::shared_ptr<WsTransport> NewWsTransport(WsStream ws, RemoteAddr remote) {
  return std::make_shared<WsTransport>(std::move(ws), std::move(remote));
}

template <class T>
awaitable<T> WsTransport::OnStrand(awaitable<T> op) {
  // co_spawn runs the operation on the strand. The caller resumes on its own executor with the
  // result once the operation completes.
  co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
}

void WsTransport::ApplyDeadlines(bool read, bool write) {
  // Deadlines take effect only here, when the next strand-side read or write starts. An operation
  // already running keeps the deadline it started with.
  if (read) ws_.next_layer().SetReadDeadline(FromRep(read_deadline_.load()));
  if (write) ws_.next_layer().SetWriteDeadline(FromRep(write_deadline_.load()));
}

Error WsTransport::SetReadDeadline(Clock::time_point t) {
  // Only the tick count is stored, so this can be called from any thread without touching the
  // stream. It always returns an empty Error.
  read_deadline_.store(t.time_since_epoch().count());
  return {};
}

Error WsTransport::SetWriteDeadline(Clock::time_point t) {
  write_deadline_.store(t.time_since_epoch().count());
  return {};
}

void WsTransport::SetPongHandler(std::function<void(std::string_view)> h) {
  std::lock_guard l(pong_mu_);
  pong_handler_ = std::move(h);
}

awaitable<Error> WsTransport::WriteMessage(int type, std::string_view data) {
  // Reinterprets the characters as bytes without copying, so the caller's data must outlive the
  // awaited write.
  co_return co_await WriteMessage(
      type, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

awaitable<Error> WsTransport::WriteMessage(int type, std::span<const std::uint8_t> data) {
  // Close frames (type 8) and unknown opcodes are refused before locking. Only Close sends a close
  // frame.
  if (type != TextMessage && type != BinaryMessage && type != PingMessage && type != PongMessage)
    co_return Errorf("websocket: bad write message type %d", type);
  // Control frame payloads are limited to 125 bytes, so a 126-byte ping is refused here rather
  // than by the stream.
  if ((type == PingMessage || type == PongMessage) && data.size() > 125)
    co_return Error::New("websocket: invalid control frame");
  if (!co_await write_m_.Lock()) co_return Error::FromCode(asio::error::operation_aborted);
  // The write lock is held until the strand step returns, so whole messages from different callers
  // never interleave.
  Unlocker unlock{&write_m_};
  co_return co_await OnStrand(DoWrite(shared_from_this(), type, data));
}

// The strand-side steps are plain coroutine functions taking their state by value:
// coroutine lambdas with captures handed to co_spawn are miscompiled by GCC 12.
awaitable<Error> WsTransport::DoWrite(std::shared_ptr<WsTransport> self, int type,
                                      std::span<const std::uint8_t> data) {
  // Only the write deadline is applied, because a read may be running on the same stream under its
  // own deadline.
  self->ApplyDeadlines(false, true);
  error_code ec;
  if (type == PingMessage || type == PongMessage) {
    websocket::ping_data pd(reinterpret_cast<const char*>(data.data()), data.size());
    if (type == PingMessage)
      std::tie(ec) = co_await self->ws_.async_ping(pd, net::use_nothrow);
    else
      std::tie(ec) = co_await self->ws_.async_pong(pd, net::use_nothrow);
  } else {
    // The frame type is a setting of the whole stream. Changing it here does not affect another
    // message because the write lock allows only one writer at a time.
    self->ws_.binary(type == BinaryMessage);
    std::size_t n;
    std::tie(ec, n) = co_await self->ws_.async_write(asio::buffer(data.data(), data.size()), net::use_nothrow);
  }
  // After the close frame has gone out, a write fails with Beast's closed error or is aborted.
  // Both cases are reported as "websocket: close sent" instead of the raw code.
  if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && self->close_sent_))
    co_return Error::New("websocket: close sent");
  co_return Error::FromCode(ec);
}

awaitable<ReadResult> WsTransport::ReadMessage() {
  if (!co_await read_m_.Lock()) co_return ReadResult{0, {}, Error::FromCode(asio::error::operation_aborted)};
  Unlocker unlock{&read_m_};
  // The read lock is held until DoRead finishes, so there is only one reader at a time.
  co_return co_await OnStrand(DoRead(shared_from_this()));
}

awaitable<ReadResult> WsTransport::DoRead(std::shared_ptr<WsTransport> self) {
  self->ApplyDeadlines(true, false);
  // A fresh buffer is used for each call, and its bytes are copied into ReadResult.data before
  // returning.
  beast::flat_buffer buf;
  auto [ec, n] = co_await self->ws_.async_read(buf, net::use_nothrow);
  ReadResult r;
  if (ec == websocket::error::closed) {
    // closed_ wakes a Close call that is waiting for the peer's answer to its close frame.
    self->closed_.Set();
    const auto& reason = self->ws_.reason();
    // A close frame with no status reads as 1005. 1000 becomes plain EOF, and other codes keep the
    // peer's reason, so 1001 with "bye" gives "websocket: close 1001 (going away): bye".
    int code = reason.code == websocket::close_code::none ? CloseNoStatusReceived : int(reason.code);
    if (code == CloseNormalClosure)
      r.err = Error::FromCode(asio::error::eof);
    else
      r.err = NewCloseError(code, std::string_view(reason.reason.data(), reason.reason.size()));
    co_return r;
  }
  // A TLS peer that drops the socket without close_notify shows up as stream_truncated and is
  // handled like plain EOF.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    // The connection ended without a close frame.
    self->closed_.Set();
    r.err = NewCloseError(CloseAbnormalClosure, "unexpected EOF");
    co_return r;
  }
  if (ec) {
    r.err = Error::FromCode(ec);
    co_return r;
  }
  // Any message that is not text is reported as binary.
  r.type = self->ws_.got_text() ? TextMessage : BinaryMessage;
  auto d = buf.cdata();
  const auto* p = static_cast<const std::uint8_t*>(d.data());
  r.data.assign(p, p + d.size());
  co_return r;
}

awaitable<bool> WsTransport::DoStartClose(std::shared_ptr<WsTransport> self, std::shared_ptr<net::AsyncEvent> done) {
  // Returns false if the close frame already went out or the stream is not open. In that case
  // Close goes straight to shutting the network.
  if (self->close_sent_ || !self->ws_.is_open()) co_return false;
  // Set on the strand before the handshake starts, so any write that fails from now on maps to
  // "close sent".
  self->close_sent_ = true;
  self->ApplyDeadlines(false, true);
  // The handshake runs detached on the strand. Close waits on `done` with a time limit instead of
  // awaiting the handshake, so a silent peer cannot hold Close indefinitely.
  net::Spawn(self->ex_, DoCloseHandshake(self, done));
  co_return true;
}

awaitable<void> WsTransport::DoCloseHandshake(std::shared_ptr<WsTransport> self, std::shared_ptr<net::AsyncEvent> done) {
  // The outcome is ignored: success or failure both just signal `done`.
  co_await self->ws_.async_close(websocket::close_reason{}, net::use_nothrow);
  done->Set();
}

awaitable<bool> WsTransport::DoCloseNetwork(std::shared_ptr<WsTransport> self) {
  self->ws_.next_layer().Close();
  // The exchange means only the first call, across the transport's lifetime, reports success.
  co_return !self->net_closed_.exchange(true);
}

awaitable<Error> WsTransport::Close() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // m_ serialises Close against SetKeepalive and against other Close calls.
  if (!co_await m_.Lock()) co_return Error::FromCode(asio::error::operation_aborted);
  {
    Unlocker unlock_m{&m_};
    // The keep-alive is stopped first, so it sends no ping during the close.
    if (ka_) {
      ka_->Stop();
      ka_.reset();
    }
    // DoStartClose applies this deadline on the strand before the close frame is written.
    SetWriteDeadline(Clock::now() + timings_.write);
    // Taking the write lock lets a message that is already being written finish before the close
    // frame goes out.
    if (co_await write_m_.Lock()) {
      Unlocker unlock_w{&write_m_};
      // Beast's close writes the frame and then waits for the peer's answer, reading
      // it itself when no reader is active; `done` marks its end.
      auto done = std::make_shared<net::AsyncEvent>();
      bool sent = co_await OnStrand(DoStartClose(self, done));
      if (sent) {
        asio::steady_timer timer(co_await asio::this_coro::executor, timings_.wait);
        // The wait ends at whichever comes first: the handshake finishing, a reader seeing the
        // peer's close, or timings_.wait elapsing (one second by default).
        co_await net::Serialized(done->Wait() || closed_.Wait() || timer.async_wait(net::use_nothrow));
      }
    }
  }
  // Runs after both locks are released, even when no close frame was sent, for example on a second
  // Close.
  if (co_await OnStrand(DoCloseNetwork(self))) co_return Error{};
  co_return Error::New("use of closed network connection");
}

awaitable<void> WsTransport::SetKeepalive(Clock::duration interval) {
  // Holding m_ stops this from racing Close over ka_.
  if (!co_await m_.Lock()) co_return;
  Unlocker unlock{&m_};
  if (ka_) {
    ka_->Stop();
    ka_.reset();
  }
  // A zero interval only turns the keep-alive off.
  if (interval != Clock::duration::zero()) ka_ = NewKeepAliveHandler(shared_from_this(), interval);
}

// ---- KeepAliveHandler ----

KeepAliveHandler::KeepAliveHandler(std::shared_ptr<WsTransport> trans, Clock::duration timeout)
    : timeout_(timeout), trans_(std::move(trans)), lastResponse_(Clock::now()) {}

std::shared_ptr<KeepAliveHandler> NewKeepAliveHandler(std::shared_ptr<WsTransport> trans, Clock::duration timeout) {
  auto ka = std::make_shared<KeepAliveHandler>(trans, timeout);
  std::weak_ptr<KeepAliveHandler> weak = ka;
  // The callback holds only a weak pointer, so the transport's stored callback does not keep the
  // handler alive. Once the handler is gone, pongs are ignored.
  trans->SetPongHandler([weak](std::string_view) {
    if (auto k = weak.lock()) k->pongHandler();
  });
  // The loop gets its own shared_ptr, so the handler lives until run returns even after the
  // transport drops ka_.
  net::Spawn(trans->executor(), KeepAliveHandler::run(ka));
  return ka;
}

void KeepAliveHandler::pongHandler() {
  // Runs from the transport's control callback. The lock keeps this from overlapping with run's
  // read of lastResponse_.
  std::lock_guard l(m_);
  lastResponse_ = Clock::now();
}

// Wakes run out of either WaitFor so that it returns.
void KeepAliveHandler::Stop() { terminate_.Set(); }

awaitable<void> KeepAliveHandler::run(std::shared_ptr<KeepAliveHandler> self) {
  // These references alias the handler's fields, and self keeps them alive for the whole loop.
  const auto& timeout_ = self->timeout_;
  auto& terminate_ = self->terminate_;
  auto& m_ = self->m_;
  auto& lastResponse_ = self->lastResponse_;
  auto& trans_ = self->trans_;
  log::Debugf("Keepalive handler starting, timeout %v", std::chrono::nanoseconds(timeout_));
  struct Exit {
    ~Exit() { log::Debugf("Keepalive handler exiting"); }
  } exit_line;
  // Pings are sent every half timeout. With a 30 s timeout, pings go out every 15 s, and the
  // connection closes at the first check where more than 30 s have passed since the last pong.
  const auto half = timeout_ / 2;
  // A Stop during the first half-timeout ends the loop before any ping is sent.
  if (co_await terminate_.WaitFor(half)) co_return;
  {
    std::lock_guard l(m_);
    // Reset here so the initial wait does not count against the peer.
    lastResponse_ = Clock::now();
  }
  for (;;) {
    Error err = co_await trans_->WriteMessage(PingMessage, std::string_view("keepalive"));
    if (err) {
      // Any write failure closes the transport, but only unexpected failures are logged.
      if (IsUnexpectedExtenderTransportError(err)) log::Errorf("Keepalive error: %v", err);
      co_await trans_->Close();
      co_return;
    }
    if (co_await terminate_.WaitFor(half)) co_return;
    Clock::duration elapsed;
    {
      std::lock_guard l(m_);
      elapsed = Clock::now() - lastResponse_;
    }
    // With timeout T, a missing pong is detected between T and roughly T plus half of T after the
    // last one.
    if (elapsed > timeout_) {
      log::Infof("Keepalive handler closing connection");
      co_await trans_->Close();
      co_return;
    }
  }
}

}  // namespace wp::wire
