#pragma once
// An extender tunnel as a byte stream: the concatenation of the binary WebSocket
// messages received, and one binary message per write. Message boundaries mean nothing.
#include <deque>
#include <memory>
#include <mutex>

#include "net/stream.hpp"
#include "wire/extender_transport.hpp"

namespace wp::control {

class extenderConnection final : public net::StreamImpl {
 public:
  extenderConnection(wire::ExtenderTransport trans, wire::RemoteAddr remote);
  ~extenderConnection() override;

  void close() override;
  bool is_open() const override;
  std::string local_address() const override { return trans_.LocalAddr(); }
  std::string remote_address() const override { return remote_.String(); }

 protected:
  void do_read_some(net::asio::mutable_buffer b, net::IoHandler h) override;
  void do_write_some(net::asio::const_buffer b, net::IoHandler h) override;

 private:
  struct Pending {
    net::asio::mutable_buffer buf;
    net::IoHandler handler;
  };
  // Reads the next data message in the background. A read deadline or cancellation
  // ends only the caller's wait; a message arriving later is kept for the next read.
  net::awaitable<void> pump();
  // Under rcvBufM_: serves `p` from what is buffered; false when there is nothing.
  bool serveLocked(Pending& p, net::error_code& ec, std::size_t& n);
  void complete(Pending p, net::error_code ec, std::size_t n);

  wire::ExtenderTransport trans_;
  wire::RemoteAddr remote_;

  mutable std::mutex rcvBufM_;
  std::deque<std::uint8_t> rcvBuf_;
  net::error_code rcvErr_;
  bool zeroMessage_ = false;  // an empty data message arrived: one read of 0 bytes
  std::optional<Pending> pending_;
  std::uint64_t pendingId_ = 0;
  bool pumping_ = false;
  bool closed_ = false;
};

// Maps a transport error onto the stream's error codes ("EOF" becomes end of stream).
net::error_code ToErrorCode(const Error& err);

}  // namespace wp::control
