/*
 * Wraps an already connected stream in client-side TLS and returns it as an AnyStream that shares
 * ownership of the raw stream, the context and the SSL state.
 */
#include "net/tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace wp::net {

awaitable<Result<AnyStream>> TlsClientHandshake(AnyStream raw, std::shared_ptr<asio::ssl::context> ctx,
                                                std::string host) {
  auto impl = std::make_shared<TlsStreamImpl>(std::move(raw), std::move(ctx));
  SSL* ssl = impl->tls().native_handle();
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  // A parse error means host is a name rather than an IP literal, so it gets SNI and name
  // verification.
  if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  else X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  auto [hec] = co_await impl->tls().async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) {
    impl->close();
    co_return Error::FromCode(hec);
  }
  co_return AnyStream(impl);
}

}  // namespace wp::net
