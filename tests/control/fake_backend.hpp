/*
 * Test helpers frame control messages as a one-byte type, a four-byte big-endian length and the
 * payload. Send, Expect and Register build on WriteControl and ReadControl. Expect throws on any
 * mismatch, which ends that connection's handler. The server binds an ephemeral port and accepts
 * on its own thread, adding the configured Set-Cookie headers to each upgrade response. The
 * destructor wakes the accept, shuts down open sockets and joins all threads.
 */
#pragma once
// A loopback WebSocket server that plays the backend: each accepted connection runs
// the test's handler on a thread of its own with blocking Beast calls.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/messages.hpp"

namespace wp::control::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

struct Msg {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;
};

inline Msg ReadControl(Ws& ws) {
  beast::flat_buffer b;
  ws.read(b);
  auto d = static_cast<const std::uint8_t*>(b.data().data());
  Msg m;
  m.code = d[0];
  // The length is big-endian: bytes 0,0,0,2 give 2, so the payload is the two bytes after the
  // header.
  std::uint32_t len = (std::uint32_t(d[1]) << 24) | (std::uint32_t(d[2]) << 16) | (std::uint32_t(d[3]) << 8) | d[4];
  m.payload.assign(d + 5, d + 5 + len);
  return m;
}

inline void WriteControl(Ws& ws, std::uint8_t code, const std::vector<std::uint8_t>& payload) {
  // For example, code 0x25 with payload {0,1} yields the frame {0x25,0,0,0,2,0,1}.
  std::vector<std::uint8_t> f{code, std::uint8_t(payload.size() >> 24), std::uint8_t(payload.size() >> 16),
                              std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  ws.binary(true);
  ws.write(asio::buffer(f));
}

template <class T>
void Send(Ws& ws, const T& rec) {
  // Each record type supplies its own code as kType.
  WriteControl(ws, T::kType, wire::Marshal(rec).value);
}

template <class T>
T Expect(Ws& ws) {
  Msg m = ReadControl(ws);
  T out;
  // Unmarshal's result is treated as failure when true, so either a wrong code or a decode error
  // throws; the handler's thread catches it and closes the connection.
  if (m.code != T::kType || wire::Unmarshal(m.payload, out))
    throw std::runtime_error("unexpected message " + std::to_string(m.code));
  return out;
}

// Accepts the registration and answers with `reply`.
inline wire::RegistrationRequest_v3 Register(Ws& ws, wire::RegistrationReply reply = [] {
  wire::RegistrationReply r;
  r.Success = true;
  return r;
}()) {
  auto req = Expect<wire::RegistrationRequest_v3>(ws);
  Send(ws, reply);
  return req;
}

class FakeBackend {
 public:
  using Handler = std::function<void(Ws&, const http::request<http::string_body>&)>;

  // Port 0 lets the OS choose a port, and port_ is read before the accept thread starts, so Url()
  // works at once. ioc_ is declared before acceptor_, so it exists when acceptor_ is built.
  explicit FakeBackend(Handler h, std::vector<std::string> set_cookies = {})
      : handler_(std::move(h)), set_cookies_(std::move(set_cookies)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeBackend() {
    // stop_ is set before the wake-up connect, so the loop returns instead of serving that
    // connection.
    stop_ = true;
    {
      // Wake the blocked accept and every connection still blocked in a read.
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    // Only the accept thread appends to conn_threads_, so it is read only after this join.
    accept_thread_.join();
    {
      std::lock_guard l(mu_);
      // Shutdown fails the blocked reads of live handlers, so the joins below finish.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
  }

  std::string Url(const std::string& path = "/control") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The wake-up connection is not counted, because stop_ is checked before the increment.
  int Connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_ || ec) return;
      ++connections_;
      {
        std::lock_guard l(mu_);
        // The descriptor is recorded before the handler thread exists, so the destructor can
        // always reach it.
        fds_.push_back(s.native_handle());
      }
      conn_threads_.emplace_back([this, s = std::move(s)]() mutable {
        const int fd = s.native_handle();
        std::optional<Ws> ws;
        try {
          beast::flat_buffer buf;
          http::request<http::string_body> req;
          http::read(s, buf, req);
          ws.emplace(std::move(s));
          ws->set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
            // Each configured string becomes its own Set-Cookie header on the upgrade response.
            for (const auto& c : set_cookies_) res.insert(http::field::set_cookie, c);
          }));
          ws->accept(req);
          // Any exception from the upgrade or the handler, including Expect's mismatch, ends only
          // this connection.
          handler_(*ws, req);
        } catch (const std::exception&) {
          // the client went away; the test's expectations say whether that was right
        }
        // Forget the descriptor before the socket closes, so it is never shut down reused.
        std::lock_guard l(mu_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
      });
    }
  }

  Handler handler_;
  std::vector<std::string> set_cookies_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;
};

}  // namespace wp::control::testing
