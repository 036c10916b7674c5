#pragma once
// TLS over any AnyStream, itself an AnyStream: tunnels, proxies and transports all
// layer TLS the same way. Built on the lean SslStream, which holds no record buffers
// while idle and copies less: the control channel carries every credential resolution.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "net/runtime.hpp"
#include "net/ssl_stream.hpp"
#include "net/stream.hpp"
#include "util/error.hpp"

namespace wp::net {

class TlsStreamImpl final : public StreamImpl {
 public:
  TlsStreamImpl(AnyStream raw, std::shared_ptr<asio::ssl::context> ctx)
      : StreamImpl(raw.get_executor()), raw_(std::move(raw)), ctx_(std::move(ctx)), tls_(raw_, ctx_->native_handle()) {}
  SslStream& tls() { return tls_; }
  AnyStream& raw() { return raw_; }
  void close() override { raw_.Close(); }
  bool is_open() const override { return raw_.IsOpen(); }
  std::string local_address() const override { return raw_.LocalAddr(); }
  std::string remote_address() const override { return raw_.RemoteAddr(); }
  asio::ip::tcp::socket* tcp_socket() override { return raw_.TcpSocket(); }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override { tls_.async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer b, IoHandler h) override { tls_.async_write_some(b, std::move(h)); }

 private:
  AnyStream raw_;
  std::shared_ptr<asio::ssl::context> ctx_;
  SslStream tls_;
};

// Runs a client handshake with SNI and host-name verification (unless the context
// verifies nothing) and returns the TLS stream.
awaitable<Result<AnyStream>> TlsClientHandshake(AnyStream raw, std::shared_ptr<asio::ssl::context> ctx,
                                                std::string host);

}  // namespace wp::net
