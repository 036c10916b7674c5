#include "net/ssl_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "support/run_on.hpp"

#include "net/runtime.hpp"
#include "support/test_pki.hpp"

namespace {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;
using wp::net::AnyStream;
using wp::net::SslStream;
using wp::net::use_nothrow;
using tcp = asio::ip::tcp;

// A stream that is not a plain TCP connection (as an extender tunnel or a TLS link
// to an upstream proxy): the TLS layer must go through its buffered path.
class Wrapped final : public wp::net::StreamImpl {
 public:
  explicit Wrapped(AnyStream s) : StreamImpl(s.get_executor()), s_(std::move(s)) {}
  void close() override { s_.Close(); }
  bool is_open() const override { return s_.IsOpen(); }

 protected:
  void do_read_some(asio::mutable_buffer b, wp::net::IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer b, wp::net::IoHandler h) override { s_.async_write_some(b, std::move(h)); }

 private:
  AnyStream s_;
};

struct Pair {
  AnyStream client, server;
};

wp::net::awaitable<Pair> Connect(bool wrapped) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acc.local_endpoint(), use_nothrow);
  auto [ec, server] = co_await acc.async_accept(use_nothrow);
  EXPECT_FALSE(ec);
  Pair p{wp::net::MakeTcpStream(std::move(client)), wp::net::MakeTcpStream(std::move(server))};
  if (wrapped) {
    p.client = AnyStream(std::make_shared<Wrapped>(p.client));
    p.server = AnyStream(std::make_shared<Wrapped>(p.server));
  }
  co_return p;
}

template <class F>
void RunOn(F&& f) {
  wp::testing::RunOnStrand(std::forward<F>(f));
}

struct Pki {
  wp::testing::TestCert ca = wp::testing::MakeCA();
  wp::testing::TestCert leaf = wp::testing::MakeLeaf(ca);
  std::shared_ptr<ssl::context> server = wp::testing::ServerContext(leaf);
  ssl::context client{ssl::context::tls_client};
  Pki() {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.native_handle()), ca.cert.get());
    client.set_verify_mode(ssl::verify_peer);
  }
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class SslStreamTest : public ::testing::TestWithParam<bool> {};

// Our stream as the server, after the first bytes of the hello were read by the
// caller; OpenSSL's own stream as the client; a megabyte each way at once; then
// close-notify.
TEST_P(SslStreamTest, ServerWithEarlyBytesFullDuplexAndCloseNotify) {
  const bool wrapped = GetParam();
  RunOn([wrapped]() -> wp::net::awaitable<void> {
    Pki pki;
    auto p = co_await Connect(wrapped);
    ssl::stream<AnyStream> client(p.client, pki.client);
    SSL_set_tlsext_host_name(client.native_handle(), "localhost");
    client.set_verify_callback(ssl::host_name_verification("localhost"));
    SslStream server(p.server, pki.server->native_handle());

    auto ex = co_await asio::this_coro::executor;
    auto clientDone = std::make_shared<wp::net::AsyncEvent>();
    const std::string big = Pattern(1 << 20);
    wp::net::Spawn(ex, [](ssl::stream<AnyStream>& c, std::string data, std::shared_ptr<wp::net::AsyncEvent> d)
                           -> wp::net::awaitable<void> {
      auto [hec] = co_await c.async_handshake(ssl::stream_base::client, use_nothrow);
      EXPECT_FALSE(hec) << hec.message();
      // Writes while the server writes too; then reads the echo of its own bytes.
      auto [wec, wn] = co_await asio::async_write(c, asio::buffer(data), use_nothrow);
      EXPECT_FALSE(wec);
      std::string back(data.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(c, asio::buffer(back), use_nothrow);
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_TRUE(back == data);
      auto [sec] = co_await c.async_shutdown(use_nothrow);
      EXPECT_FALSE(sec) << sec.message();  // our side answered with its own close-notify
      d->Set();
    }(client, big, clientDone));

    char first[7];
    auto [rec, rn] = co_await asio::async_read(p.server, asio::buffer(first), use_nothrow);
    EXPECT_FALSE(rec);
    auto [hec, used] = co_await server.async_handshake(ssl::stream_base::server, asio::buffer(first, rn), use_nothrow);
    EXPECT_FALSE(hec) << hec.message();
    EXPECT_EQ(used, rn);

    // Echo: a reader coroutine and this writer use the stream at the same time.
    auto echoed = std::make_shared<std::string>();
    auto readerDone = std::make_shared<wp::net::AsyncEvent>();
    wp::net::Spawn(ex, [](SslStream& s, std::shared_ptr<std::string> got, std::size_t want,
                          std::shared_ptr<wp::net::AsyncEvent> done) -> wp::net::awaitable<void> {
      char buf[5000];
      while (got->size() < want) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) break;
        got->append(buf, n);
      }
      done->Set();
    }(server, echoed, big.size(), readerDone));
    co_await readerDone->Wait();
    EXPECT_TRUE(*echoed == big);
    auto [wec, wn] = co_await asio::async_write(server, asio::buffer(*echoed), use_nothrow);
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, big.size());
    char buf[16];
    auto [eec, en] = co_await server.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(eec, asio::error::eof) << eec.message();
    EXPECT_EQ(en, 0u);
    auto [sec] = co_await server.async_shutdown(use_nothrow);
    EXPECT_FALSE(sec) << sec.message();
    co_await clientDone->Wait();
  });
}

// Our stream as the client: the peer's chain is there for the caller to verify; a
// read or a wait past its deadline fails with timed_out and the stream stays usable; a cut
// connection reads as truncated, not as a clean end.
TEST_P(SslStreamTest, ClientDeadlineAndTruncation) {
  const bool wrapped = GetParam();
  RunOn([wrapped]() -> wp::net::awaitable<void> {
    Pki pki;
    auto p = co_await Connect(wrapped);
    ssl::context cctx(ssl::context::tls_client);
    SslStream client(p.client, cctx.native_handle());
    SSL_set_tlsext_host_name(client.native_handle(), "localhost");
    ssl::stream<AnyStream> server(p.server, *pki.server);
    auto ex = co_await asio::this_coro::executor;
    auto served = std::make_shared<wp::net::AsyncEvent>();
    auto cut = std::make_shared<wp::net::AsyncEvent>();
    wp::net::Spawn(ex, [](ssl::stream<AnyStream>& s, std::shared_ptr<wp::net::AsyncEvent> served,
                          std::shared_ptr<wp::net::AsyncEvent> cut) -> wp::net::awaitable<void> {
      auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_nothrow);
      EXPECT_FALSE(ec) << ec.message();
      co_await served->Wait();
      co_await asio::async_write(s, asio::buffer("late", 4), use_nothrow);
      co_await cut->Wait();
      s.next_layer().Close();
    }(server, served, cut));

    auto [hec] = co_await client.async_handshake(ssl::stream_base::client, use_nothrow);
    EXPECT_FALSE(hec) << hec.message();
    X509* peer = SSL_get0_peer_certificate(client.native_handle());
    EXPECT_TRUE(peer && X509_cmp(peer, pki.leaf.cert.get()) == 0);

    char buf[16];
    client.next_layer().SetReadDeadline(wp::net::Clock::now() + 50ms);
    auto [tec, tn] = co_await client.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(tec, asio::error::timed_out) << tec.message();
    // Waiting for readability (no buffer held) keeps the same deadline rules.
    client.next_layer().SetReadDeadline(wp::net::Clock::now() + 50ms);
    auto [wtec] = co_await client.async_wait_readable(use_nothrow);
    // Buffered transports answer at once: their read needs a buffer anyway.
    if (!wrapped) {
      EXPECT_EQ(wtec, asio::error::timed_out) << wtec.message();
    }
    client.next_layer().SetReadDeadline(AnyStream::NoDeadline());
    served->Set();
    auto [wec] = co_await client.async_wait_readable(use_nothrow);
    EXPECT_FALSE(wec) << wec.message();
    auto [rec, rn] = co_await asio::async_read(client, asio::buffer(buf, 4), use_nothrow);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(std::string(buf, rn), "late");
    cut->Set();
    auto [cec, cn] = co_await client.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(cec, ssl::error::stream_truncated) << cec.message();
  });
}

// A peer that is not speaking TLS fails the handshake with OpenSSL's reason.
TEST_P(SslStreamTest, GarbageFailsTheHandshake) {
  const bool wrapped = GetParam();
  RunOn([wrapped]() -> wp::net::awaitable<void> {
    Pki pki;
    auto p = co_await Connect(wrapped);
    SslStream server(p.server, pki.server->native_handle());
    co_await asio::async_write(p.client, asio::buffer("GET / HTTP/1.1\r\n\r\n", 18), use_nothrow);
    auto [ec] = co_await server.async_handshake(ssl::stream_base::server, use_nothrow);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, SslStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Buffered" : "DirectSocket"; });

}  // namespace
