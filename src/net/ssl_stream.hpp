#pragma once
// A lean TLS stream over AnyStream. asio::ssl::stream keeps four 17 KiB buffers per
// stream for its whole life; a proxy holding thousands of idle tunnels (two TLS
// sessions each) cannot afford that. Here OpenSSL reads and writes the TCP socket
// itself, driven by readiness waits, and releases its record buffers when idle
// (SSL_MODE_RELEASE_BUFFERS); other transports go through small buffers that live
// only while bytes are in flight.
//
// Same rules as asio::ssl::stream: at most one read and one write outstanding, all
// operations on one strand. Error codes match asio's (eof on close-notify,
// ssl::error::stream_truncated on a cut connection, the OpenSSL error otherwise).
#include <openssl/ssl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <memory>
#include <string>

#include "net/stream.hpp"

namespace wp::net {

class SslStream {
 public:
  using executor_type = Executor;
  using next_layer_type = AnyStream;
  using lowest_layer_type = AnyStream;
  using handshake_type = asio::ssl::stream_base::handshake_type;
  using VoidHandler = asio::any_completion_handler<void(error_code)>;

  // The stream's SSL object takes its settings from ctx (and keeps a reference to it).
  SslStream(AnyStream next, SSL_CTX* ctx);
  ~SslStream();
  SslStream(const SslStream&) = delete;
  SslStream& operator=(const SslStream&) = delete;

  executor_type get_executor() const { return next_.get_executor(); }
  SSL* native_handle();
  AnyStream& next_layer() { return next_; }
  AnyStream& lowest_layer() { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer b) { start(kRead, b, {}, IoHandler(std::move(h))); }, token,
        first(bufs));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, asio::const_buffer b) { start(kWrite, {}, b, IoHandler(std::move(h))); }, token,
        firstConst(bufs));
  }

  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto h, handshake_type t) { startVoid(t == asio::ssl::stream_base::client ? kConnect : kAccept, VoidHandler(std::move(h))); },
        token, type);
  }

  // The handshake over bytes already read from the peer; completes with how many of
  // them the handshake used (the rest stay for the first reads).
  template <class ConstBuffers, class Token>
  auto async_handshake(handshake_type type, const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, handshake_type t, asio::const_buffer b) {
          startPrefixed(t == asio::ssl::stream_base::client ? kConnect : kAccept, b, IoHandler(std::move(h)));
        },
        token, type, firstConst(bufs));
  }

  // Completes when bytes for a read have arrived, without holding a buffer meanwhile
  // (idle connections then keep none). Deadlines and cancellation as for reads.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto h) { startVoid(kWaitReadable, VoidHandler(std::move(h))); }, token);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto h) { startVoid(kShutdown, VoidHandler(std::move(h))); }, token);
  }

  // Internal state shared with the running operations.
  struct State;
  enum Kind { kRead, kWrite, kConnect, kAccept, kShutdown, kWaitReadable };

 private:
  template <class Bufs>
  static asio::mutable_buffer first(const Bufs& bufs) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }
  template <class Bufs>
  static asio::const_buffer firstConst(const Bufs& bufs) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
      if (asio::const_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  void start(Kind k, asio::mutable_buffer rb, asio::const_buffer wb, IoHandler h);
  void startVoid(Kind k, VoidHandler h);
  void startPrefixed(Kind k, asio::const_buffer initial, IoHandler h);

  AnyStream next_;
  // Shared with running operations, so a stream destroyed right after Close() never
  // leaves them with a dangling SSL object.
  std::shared_ptr<State> st_;
};

}  // namespace wp::net
