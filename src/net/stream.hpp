#pragma once
// One type-erased async byte stream over TCP, TLS, proxy tunnels, extender tunnels
// and test pipes. It models Asio's AsyncReadStream/AsyncWriteStream, so Beast HTTP,
// Beast WebSocket and asio::ssl::stream layer over it unchanged.
//
// Deadlines follow the "set a point in time, later operations fail" style: a read
// pending when its deadline passes ends with error::timed_out; the stream stays
// usable. Close() ends every pending operation and is idempotent.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace wp::net {

namespace asio = boost::asio;
using boost::system::error_code;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// The virtual seam. Implementations need only the raw operations; deadlines and
// per-operation cancellation are handled here once.
class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  explicit StreamImpl(Executor ex);
  virtual ~StreamImpl();
  StreamImpl(const StreamImpl&) = delete;
  StreamImpl& operator=(const StreamImpl&) = delete;

  const Executor& executor() const { return ex_; }

  void read_some(asio::mutable_buffer b, IoHandler h);
  void write_some(asio::const_buffer b, IoHandler h);
  // Waits for readiness without a buffer (TCP only; others end with
  // operation_not_supported). The deadline and cancellation of the read direction
  // apply when forRead, else those of the write direction.
  void wait(bool forRead, asio::socket_base::wait_type w, IoHandler h);

  void set_read_deadline(Clock::time_point t) { read_deadline_ = t; }
  void set_write_deadline(Clock::time_point t) { write_deadline_ = t; }

  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // "host:port" texts; empty where the transport has none.
  virtual std::string local_address() const { return {}; }
  virtual std::string remote_address() const { return {}; }
  // The TCP socket underneath, when there is one (for socket options, fd limits).
  virtual asio::ip::tcp::socket* tcp_socket() { return nullptr; }
  // The socket when this stream is exactly a TCP connection, so its bytes may be
  // read and written on the socket itself.
  virtual asio::ip::tcp::socket* direct_socket() { return nullptr; }

 protected:
  // Raw operations. The handler's cancellation slot must be honoured (terminal
  // cancellation ends the operation with operation_aborted).
  virtual void do_read_some(asio::mutable_buffer b, IoHandler h) = 0;
  virtual void do_write_some(asio::const_buffer b, IoHandler h) = 0;
  virtual void do_wait(asio::socket_base::wait_type w, IoHandler h);

 private:
  struct Direction;
  enum class Op { read, write, wait };
  void start(Direction& d, bool read, Op op, asio::socket_base::wait_type w, asio::mutable_buffer rb,
             asio::const_buffer wb, IoHandler h);

  Executor ex_;
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
  std::unique_ptr<Direction> read_, write_;
};

class AnyStream {
 public:
  using executor_type = Executor;
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() const { return impl_->executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamImpl> impl, asio::mutable_buffer b) {
          impl->read_some(b, IoHandler(std::move(handler)));
        },
        token, impl_, first_buffer(bufs));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamImpl> impl, asio::const_buffer b) {
          impl->write_some(b, IoHandler(std::move(handler)));
        },
        token, impl_, first_buffer(bufs));
  }

  void SetReadDeadline(Clock::time_point t) { impl_->set_read_deadline(t); }
  void SetWriteDeadline(Clock::time_point t) { impl_->set_write_deadline(t); }
  void SetDeadline(Clock::time_point t) {
    impl_->set_read_deadline(t);
    impl_->set_write_deadline(t);
  }
  // A zero time point clears the deadline.
  static Clock::time_point NoDeadline() { return {}; }

  void Close() {
    if (impl_) impl_->close();
  }
  bool IsOpen() const { return impl_ && impl_->is_open(); }
  std::string LocalAddr() const { return impl_ ? impl_->local_address() : std::string(); }
  std::string RemoteAddr() const { return impl_ ? impl_->remote_address() : std::string(); }
  asio::ip::tcp::socket* TcpSocket() const { return impl_ ? impl_->tcp_socket() : nullptr; }
  asio::ip::tcp::socket* DirectSocket() const { return impl_ ? impl_->direct_socket() : nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<StreamImpl>& impl() const { return impl_; }

 private:
  template <class Buffers>
  static auto first_buffer(const Buffers& bufs) {
    // The seam takes one buffer: Beast and the SSL engine pass sequences whose first
    // element carries the data; the caller's loop handles the rest.
    return *asio::buffer_sequence_begin(bufs);
  }
  std::shared_ptr<StreamImpl> impl_;
};

// A TCP socket as a stream. The socket must be bound to the executor that should run
// its completions (normally the connection's strand).
AnyStream MakeTcpStream(asio::ip::tcp::socket socket);

// Writes the whole buffer; the error of the first failing write, or none.
// (asio::async_write over AnyStream does the same; this is the coroutine form.)
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Lets Beast close the transport when it gives up on a connection (time-outs, cancelled close).
inline void beast_close_socket(AnyStream& s) { s.Close(); }

// Lets Beast's WebSocket stream close the transport on teardown.
void teardown(boost::beast::role_type role, AnyStream& s, error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& s, Handler&& handler) {
  s.Close();
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

}  // namespace wp::net
