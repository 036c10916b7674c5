/*
 * Adds per-direction deadlines and cancellation on top of the raw stream operations, and provides
 * the TCP implementation. Each read, write or wait goes through start, which does five things: it
 * fails at once if the deadline has passed, forwards the caller's cancellation to the direction's
 * signal, arms a timer that emits terminal cancellation, wraps the handler so a timeout is
 * reported as timed_out, and only then calls the virtual raw operation bound to that signal.
 * TcpStreamImpl maps the raw operations onto its socket.
 */
#include "net/stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace wp::net {

// Per-direction deadline machinery: one timer and one cancellation signal, reused
// for every operation (only one operation per direction may be pending).
struct StreamImpl::Direction {
  explicit Direction(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool timed_out = false;
  // Set by start and cleared by the completion, so a timer that fires after the operation ended
  // cancels nothing.
  bool pending = false;
};

StreamImpl::StreamImpl(Executor ex)
    : ex_(std::move(ex)), read_(std::make_unique<Direction>(ex_)), write_(std::make_unique<Direction>(ex_)) {}

StreamImpl::~StreamImpl() = default;

void StreamImpl::read_some(asio::mutable_buffer b, IoHandler h) {
  start(*read_, true, Op::read, {}, b, {}, std::move(h));
}

void StreamImpl::write_some(asio::const_buffer b, IoHandler h) {
  start(*write_, false, Op::write, {}, {}, b, std::move(h));
}

void StreamImpl::wait(bool forRead, asio::socket_base::wait_type w, IoHandler h) {
  start(forRead ? *read_ : *write_, forRead, Op::wait, w, {}, {}, std::move(h));
}

// The default posts operation_not_supported rather than calling the handler inline.
void StreamImpl::do_wait(asio::socket_base::wait_type, IoHandler h) {
  asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_not_supported, 0); });
}

void StreamImpl::start(Direction& d, bool read, Op op, asio::socket_base::wait_type w, asio::mutable_buffer rb,
                       asio::const_buffer wb, IoHandler h) {
  const Clock::time_point deadline = read ? read_deadline_ : write_deadline_;
  auto self = shared_from_this();
  // An expired deadline posts timed_out without starting the raw operation or touching the
  // caller's slot; a zero time point means no deadline.
  if (deadline != Clock::time_point{} && Clock::now() >= deadline) {
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::timed_out, 0); });
    return;
  }
  // Forward the caller's own cancellation to our per-direction signal.
  auto caller_slot = asio::get_associated_cancellation_slot(h);
  if (caller_slot.is_connected()) {
    // The lambda holds d by reference, so the slot must be cleared when the operation ends; the
    // completion lambda below does that.
    caller_slot.assign([&d](asio::cancellation_type t) { d.cancel.emit(t); });
  }
  d.timed_out = false;
  d.pending = true;
  const bool armed = deadline != Clock::time_point{};
  if (armed) {
    d.timer.expires_at(deadline);
    // Holding self keeps this object and d alive until the wait ends; a cancelled timer reports
    // operation_aborted and emits nothing.
    d.timer.async_wait([self, &d](error_code ec) {
      if (!ec && d.pending) {
        d.timed_out = true;
        d.cancel.emit(asio::cancellation_type::terminal);
      }
    });
  }
  auto done = [self, &d, armed, h = std::move(h)](error_code ec, std::size_t n) mutable {
    d.pending = false;
    if (armed) d.timer.cancel();
    auto slot = asio::get_associated_cancellation_slot(h);
    // Clears the caller's slot so that the forwarding lambda, which refers to d, cannot fire after
    // completion.
    if (slot.is_connected()) slot.clear();
    // Only an operation that moved no bytes becomes timed_out. A read that timed out with
    // operation_aborted and n == 0 reports timed_out, but one that returned 5 bytes reports them
    // unchanged.
    if (d.timed_out && (ec == asio::error::operation_aborted || !ec) && n == 0) ec = asio::error::timed_out;
    std::move(h)(ec, n);
  };
  switch (op) {
    case Op::read: do_read_some(rb, asio::bind_cancellation_slot(d.cancel.slot(), std::move(done))); break;
    case Op::write: do_write_some(wb, asio::bind_cancellation_slot(d.cancel.slot(), std::move(done))); break;
    case Op::wait: do_wait(w, asio::bind_cancellation_slot(d.cancel.slot(), std::move(done))); break;
  }
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

namespace {

class TcpStreamImpl final : public StreamImpl {
 public:
  explicit TcpStreamImpl(asio::ip::tcp::socket s) : StreamImpl(s.get_executor()), sock_(std::move(s)) {
    error_code ec;
    // Endpoint texts are read once, using the error_code overloads; on failure, as on an
    // unconnected socket, they stay empty.
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = EndpointText(ep);
    if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
  }
  void close() override {
    error_code ec;
    if (sock_.is_open()) {
      // Shutdown errors are ignored, and the is_open check makes a repeated close do nothing.
      sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
  }
  bool is_open() const override { return sock_.is_open(); }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  asio::ip::tcp::socket* tcp_socket() override { return &sock_; }
  asio::ip::tcp::socket* direct_socket() override { return &sock_; }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override { sock_.async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer b, IoHandler h) override { sock_.async_write_some(b, std::move(h)); }
  void do_wait(asio::socket_base::wait_type w, IoHandler h) override {
    auto slot = asio::get_associated_cancellation_slot(h);
    // The direction's slot is rebound onto the inner lambda so the socket wait honours the timer
    // and the caller's cancellation; the byte count is always 0.
    sock_.async_wait(w, asio::bind_cancellation_slot(slot, [h = std::move(h)](error_code ec) mutable {
                       std::move(h)(ec, 0);
                     }));
  }

 private:
  asio::ip::tcp::socket sock_;
  std::string local_, remote_;
};

}  // namespace

AnyStream MakeTcpStream(asio::ip::tcp::socket socket) {
  return AnyStream(std::make_shared<TcpStreamImpl>(std::move(socket)));
}

// The role is ignored; closing always reports success.
void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
  s.Close();
  ec = {};
}

}  // namespace wp::net
