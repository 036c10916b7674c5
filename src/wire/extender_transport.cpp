/*
 * Frames control and data traffic on a shared WebSocket transport, one binary message per frame.
 * Control frames are built and split by two free functions, and the ExtenderTransport methods add
 * only the WebSocket read or write around them; data frames pass through unchanged. A received
 * non-binary message becomes an error instead of being parsed.
 */
#include "wire/extender_transport.hpp"

#include <boost/asio/error.hpp>

#include "util/format.hpp"

namespace wp::wire {

ExtenderTransport NewExtenderTransport(WsStream ws, RemoteAddr remote) {
  return ExtenderTransport(NewWsTransport(std::move(ws), std::move(remote)));
}

Bytes BuildControlMessage(std::uint8_t code, std::span<const std::uint8_t> payload) {
  Bytes b;
  // Five header bytes: the code, then the length.
  b.reserve(5 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  b.push_back(code);
  b.push_back(static_cast<std::uint8_t>(n >> 24));
  b.push_back(static_cast<std::uint8_t>(n >> 16));
  b.push_back(static_cast<std::uint8_t>(n >> 8));
  b.push_back(static_cast<std::uint8_t>(n));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

ControlMessage ParseControlMessage(std::span<const std::uint8_t> f) {
  ControlMessage m;
  if (f.empty()) {
    m.err = Error::FromCode(boost::asio::error::eof);
    return m;
  }
  m.code = f[0];
  const auto rest = f.subspan(1);
  // A frame holding only the code byte reports the asio end-of-stream error, while one to three
  // length bytes report unexpected EOF.
  if (rest.empty()) {
    m.err = Error::FromCode(boost::asio::error::eof);
    return m;
  }
  if (rest.size() < 4) {
    m.err = Error::New("unexpected EOF");
    return m;
  }
  const std::uint32_t len = (std::uint32_t(rest[0]) << 24) | (std::uint32_t(rest[1]) << 16) |
                            (std::uint32_t(rest[2]) << 8) | std::uint32_t(rest[3]);
  const auto body = rest.subspan(4);
  // Compare before allocating: the length comes from the peer.
  if (body.size() < len) {
    m.err = Error::New("Truncated message");
    return m;
  }
  // Bytes past the declared length are dropped: code 0x24, length 2 and body 61 62 63 yield
  // payload 61 62.
  m.payload.assign(body.begin(), body.begin() + len);
  return m;
}

awaitable<Error> ExtenderTransport::WriteControlMessage(std::uint8_t code, std::span<const std::uint8_t> payload) {
  Bytes frame = BuildControlMessage(code, payload);
  co_return co_await ws_->WriteMessage(BinaryMessage, std::span<const std::uint8_t>(frame));
}

awaitable<ControlMessage> ExtenderTransport::ReadControlMessage() {
  ReadResult r = co_await ws_->ReadMessage();
  // On failure the message carries code 0 and an empty payload beside the error.
  if (r.err) co_return ControlMessage{0, {}, r.err};
  if (r.type != BinaryMessage) co_return ControlMessage{0, {}, Errorf("Unexpected websocket message type %v", r.type)};
  co_return ParseControlMessage(r.data);
}

awaitable<Error> ExtenderTransport::WriteDataMessage(std::span<const std::uint8_t> data) {
  co_return co_await ws_->WriteMessage(BinaryMessage, data);
}

awaitable<Result<Bytes>> ExtenderTransport::ReadDataMessage() {
  ReadResult r = co_await ws_->ReadMessage();
  if (r.err) co_return Result<Bytes>(r.err);
  if (r.type != BinaryMessage) co_return Result<Bytes>(Errorf("Unexpected websocket message type %v", r.type));
  co_return Result<Bytes>(std::move(r.data));
}

Error ExtenderTransport::SetDeadline(Clock::time_point t) {
  if (Error e = ws_->SetWriteDeadline(t)) return e;
  return ws_->SetReadDeadline(t);
}

}  // namespace wp::wire
