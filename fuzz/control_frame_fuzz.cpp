// The control channel as the backend's bytes reach it: WebSocket frames after a real
// client handshake, over an in-memory stream, read as control messages (code, length,
// payload) and decoded, or as extender data messages; then an orderly close.
// Input: first byte picks control or data reads; the rest is what the backend sends
// after its 101 answer.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/runtime.hpp"
#include "net/stream.hpp"
#include "record_check.hpp"
#include "wire/extender_transport.hpp"

using namespace wp;
namespace asio = boost::asio;

namespace {

// Serves the handshake answer for whatever key the client sent, then the fuzz bytes,
// then end of stream. Writes are swallowed.
class ScriptedPeer final : public net::StreamImpl {
 public:
  ScriptedPeer(net::Executor ex, std::string after) : StreamImpl(std::move(ex)), after_(std::move(after)) {}

  void close() override { open_ = false; }
  bool is_open() const override { return open_; }
  std::string remote_address() const override { return "127.0.0.1:443"; }

 protected:
  void do_read_some(asio::mutable_buffer b, net::IoHandler h) override {
    net::error_code ec;
    std::size_t n = 0;
    if (!open_) {
      ec = asio::error::operation_aborted;
    } else if (pos_ < in_.size()) {
      n = std::min(b.size(), in_.size() - pos_);
      std::memcpy(b.data(), in_.data() + pos_, n);
      pos_ += n;
    } else if (b.size() > 0) {
      ec = asio::error::eof;
    }
    complete(std::move(h), ec, n);
  }

  void do_write_some(asio::const_buffer b, net::IoHandler h) override {
    if (!open_) return complete(std::move(h), asio::error::broken_pipe, 0);
    if (!answered_) {
      request_.append(static_cast<const char*>(b.data()), b.size());
      if (request_.find("\r\n\r\n") != std::string::npos) Answer();
    }
    complete(std::move(h), {}, b.size());
  }

 private:
  void complete(net::IoHandler h, net::error_code ec, std::size_t n) {
    asio::post(executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  void Answer() {
    answered_ = true;
    std::string key;
    static constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
    if (auto at = request_.find(kKey); at != std::string::npos) {
      auto start = at + kKey.size();
      key = request_.substr(start, request_.find("\r\n", start) - start);
    }
    std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    in_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n" + after_;
  }

  std::string after_;
  std::string request_;
  std::string in_;
  std::size_t pos_ = 0;
  bool answered_ = false;
  bool open_ = true;
};

asio::awaitable<void> Session(net::AnyStream stream, bool data_mode) {
  wire::WsStream ws(std::move(stream));
  boost::beast::websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  auto [ec] = co_await ws.async_handshake("backend.test", "/icap", net::use_nothrow);
  fuzz::Check(!ec, "scripted handshake failed");
  auto t = wire::NewExtenderTransport(std::move(ws), wire::NewRemoteAddr("tcp", "backend.test:443"));
  t.Transport()->SetCloseTimings({std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  for (int i = 0; i < 64; ++i) {
    if (data_mode) {
      auto r = co_await t.ReadDataMessage();
      if (r.err) break;
    } else {
      auto m = co_await t.ReadControlMessage();
      if (m.err) {
        (void)wire::IsUnexpectedExtenderTransportError(m.err);
        break;
      }
      fuzz::DecodeByCode(m.code, m.payload);
    }
  }
  (void)co_await t.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // One context for the process: Asio keeps per-thread recycled memory, and a fresh
  // context per input would look like a leak to the fuzzer's malloc/free accounting.
  static asio::io_context ioc;
  ioc.restart();
  auto strand = asio::make_strand(ioc);
  auto peer = std::make_shared<ScriptedPeer>(strand, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  asio::co_spawn(strand, Session(net::AnyStream(peer), data[0] & 1), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  return 0;
}
