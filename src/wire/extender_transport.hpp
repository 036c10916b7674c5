#pragma once
// Control and data message framing over a WebSocket transport. A control message is
// one binary message: a code byte, a 32-bit big-endian payload length and the
// payload. A data message is one binary message with no header.
#include <cstdint>
#include <memory>
#include <span>

#include "wire/ws_transport.hpp"

namespace wp::wire {

struct ControlMessage {
  std::uint8_t code = 0;
  Bytes payload;
  Error err;
};

class ExtenderTransport {
 public:
  ExtenderTransport() = default;
  explicit ExtenderTransport(std::shared_ptr<WsTransport> ws) : ws_(std::move(ws)) {}

  awaitable<Error> WriteControlMessage(std::uint8_t code, std::span<const std::uint8_t> payload);
  awaitable<ControlMessage> ReadControlMessage();
  awaitable<Error> WriteDataMessage(std::span<const std::uint8_t> data);
  awaitable<Result<Bytes>> ReadDataMessage();

  awaitable<Error> Close() { return ws_->Close(); }
  const RemoteAddr& GetRemoteAddr() const { return ws_->GetRemoteAddr(); }
  std::string LocalAddr() const { return ws_->LocalAddr(); }
  Error SetReadDeadline(Clock::time_point t) { return ws_->SetReadDeadline(t); }
  Error SetWriteDeadline(Clock::time_point t) { return ws_->SetWriteDeadline(t); }
  // Write deadline first, then read deadline; the first failure.
  Error SetDeadline(Clock::time_point t);

  const std::shared_ptr<WsTransport>& Transport() const { return ws_; }
  explicit operator bool() const { return ws_ != nullptr; }

 private:
  std::shared_ptr<WsTransport> ws_;
};

ExtenderTransport NewExtenderTransport(WsStream ws, RemoteAddr remote);

// Splits one control message frame; exposed for the framing rules' own tests.
ControlMessage ParseControlMessage(std::span<const std::uint8_t> frame);
Bytes BuildControlMessage(std::uint8_t code, std::span<const std::uint8_t> payload);

}  // namespace wp::wire
