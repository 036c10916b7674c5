/*
 * Turns an extender transport into a byte stream. Incoming data messages are appended to a byte
 * queue guarded by rcvBufM_, and reads are served from that queue. do_read_some answers at once
 * from buffered bytes, the empty-message marker, a stored error or the closed state; otherwise it
 * parks one Pending read and starts pump, which fetches one message, stores it and serves the
 * parked read. Only one pump runs at a time, tracked by pumping_. Handlers are always posted to
 * the executor through complete and never run under the lock. Each write goes out as one data
 * message.
 */
#include "control/extender_conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace wp::control {

namespace asio = boost::asio;

// A transport error that already carries a system code keeps it. The message text "EOF" becomes
// asio eof, so the reader sees end of stream. Any other failure becomes connection_aborted.
net::error_code ToErrorCode(const Error& err) {
  if (!err) return {};
  if (err.code()) return err.code();
  if (err.message() == "EOF") return asio::error::eof;
  return asio::error::connection_aborted;
}

extenderConnection::extenderConnection(wire::ExtenderTransport trans, wire::RemoteAddr remote)
    : StreamImpl(trans.Transport()->executor()), trans_(std::move(trans)), remote_(std::move(remote)) {}

// The spawned close captures its own copy of the transport handle because the coroutine outlives
// this object.
extenderConnection::~extenderConnection() {
  // A tunnel dropped without Close still owes the backend its close frame.
  if (!closed_ && trans_)
    net::Spawn(executor(), [trans = trans_]() mutable -> net::awaitable<void> { co_await trans.Close(); });
}

bool extenderConnection::is_open() const {
  std::lock_guard l(rcvBufM_);
  return !closed_;
}

// Only the first call marks the stream closed. A parked read is taken out under the lock and
// completed with operation_aborted after the lock is released. Bytes already buffered can still be
// read; serveLocked reports operation_aborted only once they, any zero-length marker and any
// stored error are used up.
void extenderConnection::close() {
  std::optional<Pending> p;
  {
    std::lock_guard l(rcvBufM_);
    if (closed_) return;
    closed_ = true;
    p.swap(pending_);
  }
  if (p) complete(std::move(*p), asio::error::operation_aborted, 0);
  net::Spawn(executor(), [trans = trans_]() mutable -> net::awaitable<void> { co_await trans.Close(); });
}

// Clears the caller's cancellation slot first, so a later cancel cannot reach a finished read. The
// handler is then posted rather than called, which keeps it out of the caller's stack and out from
// under rcvBufM_.
void extenderConnection::complete(Pending p, net::error_code ec, std::size_t n) {
  auto slot = asio::get_associated_cancellation_slot(p.handler);
  if (slot.is_connected()) slot.clear();
  asio::post(executor(), [h = std::move(p.handler), ec, n]() mutable { std::move(h)(ec, n); });
}

// Sources are tried in this order: buffered bytes, then the zero-length marker, then a stored
// error (reported once and cleared), then the closed state. Example: 10 bytes queued and a 4-byte
// buffer give n = 4 and leave 6 queued; a stored error waits until those bytes are all read.
bool extenderConnection::serveLocked(Pending& p, net::error_code& ec, std::size_t& n) {
  if (!rcvBuf_.empty()) {
    n = std::min(p.buf.size(), rcvBuf_.size());
    std::copy_n(rcvBuf_.begin(), n, static_cast<std::uint8_t*>(p.buf.data()));
    rcvBuf_.erase(rcvBuf_.begin(), rcvBuf_.begin() + static_cast<std::ptrdiff_t>(n));
    ec = {};
    return true;
  }
  if (zeroMessage_) {
    zeroMessage_ = false;
    n = 0;
    ec = {};
    return true;
  }
  if (rcvErr_) {
    ec = rcvErr_;
    rcvErr_ = {};
    n = 0;
    return true;
  }
  if (closed_) {
    ec = asio::error::operation_aborted;
    n = 0;
    return true;
  }
  return false;
}

void extenderConnection::do_read_some(asio::mutable_buffer b, net::IoHandler h) {
  Pending p{b, std::move(h)};
  net::error_code ec;
  std::size_t n = 0;
  bool start_pump = false;
  {
    std::lock_guard l(rcvBufM_);
    // A zero-size buffer completes at once with success and 0 bytes and leaves the queue
    // untouched.
    if (b.size() == 0 || serveLocked(p, ec, n)) {
      // fall through to completion below
    } else {
      auto slot = asio::get_associated_cancellation_slot(p.handler);
      // The id ties the cancellation hook to this parked read. A hook left over from an earlier
      // read sees a different id and does nothing.
      const std::uint64_t id = ++pendingId_;
      if (slot.is_connected()) {
        slot.assign([self = std::static_pointer_cast<extenderConnection>(shared_from_this()), id](asio::cancellation_type) {
          std::optional<Pending> mine;
          {
            std::lock_guard l(self->rcvBufM_);
            if (self->pending_ && self->pendingId_ == id) mine.swap(self->pending_);
          }
          if (mine) self->complete(std::move(*mine), asio::error::operation_aborted, 0);
        });
      }
      pending_.emplace(std::move(p));
      // A pump that is already running will serve this read when its message arrives, so a second
      // pump is never started.
      if (!pumping_) start_pump = pumping_ = true;
    }
  }
  // The handler is still set only on the immediate path; on the parked path it was moved into
  // pending_.
  if (p.handler) {
    complete(std::move(p), ec, n);
    return;
  }
  if (start_pump) {
    auto self = std::static_pointer_cast<extenderConnection>(shared_from_this());
    net::Spawn(executor(), [self]() -> net::awaitable<void> { co_await self->pump(); });
  }
}

// Each run reads one message: an error is stored, an empty message sets the zero-length marker,
// and data is appended. The parked read is served only if one is still there. Clearing pumping_
// under the lock lets the next waiting read start a fresh pump.
net::awaitable<void> extenderConnection::pump() {
  auto r = co_await trans_.ReadDataMessage();
  std::optional<Pending> p;
  net::error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard l(rcvBufM_);
    pumping_ = false;
    if (r.err)
      rcvErr_ = ToErrorCode(r.err);
    else if (r.value.empty())
      zeroMessage_ = true;
    else
      rcvBuf_.insert(rcvBuf_.end(), r.value.begin(), r.value.end());
    if (pending_ && serveLocked(*pending_, ec, n)) p.swap(pending_);
  }
  if (p) complete(std::move(*p), ec, n);
}

// The bytes are copied into shared storage, so the caller's buffer is not needed after this
// returns. If the coroutine ends by exception, including cancellation through the caller's slot,
// the result is operation_aborted. On any error 0 bytes are reported; otherwise the full buffer
// size is reported.
void extenderConnection::do_write_some(asio::const_buffer b, net::IoHandler h) {
  auto data = std::make_shared<wire::Bytes>(static_cast<const std::uint8_t*>(b.data()),
                                            static_cast<const std::uint8_t*>(b.data()) + b.size());
  auto slot = asio::get_associated_cancellation_slot(h);
  auto trans = trans_;
  asio::co_spawn(
      executor(),
      [trans, data]() mutable -> net::awaitable<Error> { co_return co_await trans.WriteDataMessage(*data); },
      asio::bind_cancellation_slot(slot, [h = std::move(h), n = b.size()](std::exception_ptr e, Error err) mutable {
        net::error_code ec = e ? net::error_code(asio::error::operation_aborted) : ToErrorCode(err);
        std::move(h)(ec, ec ? 0 : n);
      }));
}

}  // namespace wp::control
