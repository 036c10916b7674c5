/*
 * Exercises the WebSocket transport, and the extender transport layered on it, against loopback
 * Beast peers from the shared fixture. Each test dials a server with a fresh dialer and wraps the
 * connection. It then checks control-message framing, how peer close codes are classified, that
 * concurrent writes stay whole, keep-alive pings, and the close handshake with and without an
 * answering peer. The last two tests check remote-address formatting and which errors count as
 * unexpected, with no network. Coroutines run through Run from the test thread, so each step
 * blocks until its operation ends on the runtime's threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "util/format.hpp"
#include "wire/extender_transport.hpp"
#include "wire/ws_dialer.hpp"
#include "wire/ws_test_server.hpp"

namespace wp::wire {
namespace {

using namespace std::chrono_literals;
using wstest::PlainWs;
using wstest::use_nothrow;

// Bytes of a literal, embedded zero bytes included.
template <std::size_t N>
Bytes B(const char (&s)[N]) {
  // N counts the literal's terminating zero, so N - 1 drops it; a strlen-based copy would instead
  // stop at the first embedded zero byte.
  return Bytes(s, s + N - 1);
}

// Adds Connect on top of WsFixture, so each test gets its own runtime and servers and turns a
// server into a transport in one call.
class WsTransportTest : public wstest::WsFixture {
 protected:
  // Dials the server and wraps the connection.
  std::shared_ptr<WsTransport> Connect(wstest::WsServer<PlainWs>& srv) {
    WsDialer::Options o;
    o.proxy = ProxyEnvironment{};
    o.executor = rt.executor();
    auto dialer = WsDialer::New(o);
    EXPECT_TRUE(dialer.ok());
    // The port comes from the server's acceptor, which bound port 0 so that the OS picked a free
    // one.
    auto conn = Run(dialer.value->Dial(Sprintf("ws://127.0.0.1:%d/icap", srv.port())));
    EXPECT_TRUE(conn.ok()) << conn.err.message();
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value; callers ASSERT on the null result instead.
    if (!conn.ok()) return nullptr;
    // The remote address must be read from the lowest layer before the stream is moved into the
    // transport on the next line.
    auto remote = NewRemoteAddr("tcp", conn.value->ws.next_layer().RemoteAddr());
    return NewWsTransport(std::move(conn.value->ws), remote);
  }
};

// Framing over the wire: what the peer sends and what a control read makes of it.
TEST_F(WsTransportTest, ControlFramesFromThePeer) {
  // Each case pairs one binary frame that the peer sends with the code, payload or error text that
  // ReadControlMessage must produce for it; an empty err means success.
  struct Case {
    Bytes frame;
    int code;
    std::string payload;
    std::string err;
  };
  // Frames use the layout the backend's Send builds: one code byte, a four-byte big-endian length,
  // then the payload. The third case declares 0x0a = 10, so only "0123456789" is taken and "ab" is
  // dropped. The fourth also declares 10 but carries 4 bytes, so it is truncated. Zero or one byte
  // reads as EOF; two or four bytes read as unexpected EOF.
  const std::vector<Case> cases = {
      {B("\x24\x00\x00\x00\x05hello"), 0x24, "hello", ""},
      {Bytes{0x21, 0, 0, 0, 0}, 0x21, "", ""},                                  // empty payload
      {B("\x22\x00\x00\x00\x0a" "0123456789ab"), 0x22, "0123456789", ""},      // trailing bytes ignored
      {B("\x22\x00\x00\x00\x0a" "0123"), 0, "", "Truncated message"},
      {Bytes{0x22, 0xff, 0xff, 0xff, 0xff}, 0, "", "Truncated message"},       // huge length, no allocation
      {Bytes{}, 0, "", "EOF"},
      {Bytes{0x21}, 0, "", "EOF"},
      {Bytes{0x21, 0}, 0, "", "unexpected EOF"},
      {Bytes{0x21, 0, 0, 0}, 0, "", "unexpected EOF"},
  };
  // The handler writes every case as its own binary WebSocket message, then one text message, then
  // a going-away close, so the reads below see them in that order.
  auto& srv = Server<PlainWs>([&cases](PlainWs& ws) -> awaitable<void> {
    ws.binary(true);
    for (const auto& c : cases) co_await ws.async_write(asio::buffer(c.frame), use_nothrow);
    // Switching to text makes the next message type 1, which a control read must reject.
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string("{}")), use_nothrow);
    co_await ws.async_close(websocket::close_code::going_away, use_nothrow);
  });
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  // ExtenderTransport shares the transport pointer, so trans can still be queried after the reads.
  ExtenderTransport ext(trans);
  for (const auto& c : cases) {
    auto m = Run(ext.ReadControlMessage());
    // Errors are compared by their message text; a nil error prints as "<nil>".
    EXPECT_EQ(m.err.message(), c.err.empty() ? "<nil>" : c.err);
    if (c.err.empty()) {
      EXPECT_EQ(m.code, c.code);
      EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), c.payload);
    }
  }
  auto text = Run(ext.ReadControlMessage());
  EXPECT_EQ(text.err.message(), "Unexpected websocket message type 1");
  auto end = Run(ext.ReadControlMessage());
  // After the close frame, the error maps to the peer's going-away code and does not count as
  // unexpected, and the transport has raised its closed signal.
  EXPECT_EQ(CloseErrorCode(end.err), CloseGoingAway) << end.err.message();
  EXPECT_FALSE(IsUnexpectedExtenderTransportError(end.err));
  EXPECT_TRUE(trans->ClosedSignal().IsSet());
}

TEST_F(WsTransportTest, ControlAndDataMessagesRoundTrip) {
  // Echo sends each message back with the same type, so every write is matched by a read of the
  // same message in order.
  auto& srv = Server<PlainWs>(wstest::Echo<PlainWs>);
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  ExtenderTransport ext(trans);
  // The remote address must match the dialed loopback port exactly; the local port is ephemeral,
  // so only its prefix is checked.
  EXPECT_EQ(ext.GetRemoteAddr().String(), Sprintf("127.0.0.1:%d", srv.port()));
  EXPECT_THAT(ext.LocalAddr(), ::testing::StartsWith("127.0.0.1:"));

  // 70000 bytes is more than 65535, so the upper bytes of the four-byte length field are used.
  Bytes big(70000, 0x5a);
  // Writes return an Error that converts to false on success. All three writes go out before any
  // read, and the echo keeps their order.
  EXPECT_FALSE(Run(ext.WriteControlMessage(0x24, B("registration"))));
  EXPECT_FALSE(Run(ext.WriteControlMessage(0x26, {})));
  EXPECT_FALSE(Run(ext.WriteControlMessage(0x20, big)));
  auto m1 = Run(ext.ReadControlMessage());
  EXPECT_EQ(m1.code, 0x24);
  EXPECT_EQ(m1.payload, B("registration"));
  auto m2 = Run(ext.ReadControlMessage());
  EXPECT_FALSE(m2.err);
  EXPECT_EQ(m2.code, 0x26);
  EXPECT_TRUE(m2.payload.empty());
  auto m3 = Run(ext.ReadControlMessage());
  EXPECT_EQ(m3.code, 0x20);
  EXPECT_EQ(m3.payload, big);

  EXPECT_FALSE(Run(ext.WriteDataMessage(B("raw bytes"))));
  auto d = Run(ext.ReadDataMessage());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value, B("raw bytes"));
  // A text message where data is expected.
  EXPECT_FALSE(Run(trans->WriteMessage(TextMessage, std::string_view("hi"))));
  auto bad = Run(ext.ReadDataMessage());
  EXPECT_EQ(bad.err.message(), "Unexpected websocket message type 1");
  EXPECT_FALSE(Run(ext.Close()));
}

// Each close code from the peer maps to a set error text and unexpected flag: 1000 reads as plain
// EOF, 1001 and 1011 keep the code in the text, and only 1011 counts as unexpected.
TEST_F(WsTransportTest, PeerCloseCodes) {
  struct Case {
    std::uint16_t code;
    std::string text;
    bool unexpected;
  };
  for (const Case& c : std::vector<Case>{{1000, "EOF", false},
                                         {1001, "websocket: close 1001 (going away)", false},
                                         {1011, "websocket: close 1011 (internal server error): boom", true}}) {
    SCOPED_TRACE(c.code);
    // Each case gets a fresh server; the handler copies the case because it runs on the runtime
    // after the loop has moved on.
    auto& srv = Server<PlainWs>([c](PlainWs& ws) -> awaitable<void> {
      // Only the 1011 case carries a reason string, which shows after the colon in the expected
      // text.
      websocket::close_reason cr(static_cast<websocket::close_code>(c.code), c.code == 1011 ? "boom" : "");
      co_await ws.async_close(cr, use_nothrow);
    });
    auto trans = Connect(srv);
    ASSERT_TRUE(trans);
    auto r = Run(trans->ReadMessage());
    EXPECT_EQ(r.err.message(), c.text);
    EXPECT_EQ(IsUnexpectedExtenderTransportError(r.err), c.unexpected);
    EXPECT_TRUE(trans->ClosedSignal().IsSet());
    // The peer's close has been answered; closing our side is still orderly.
    Run(trans->Close());
  }
}

// Eight coroutines write ten messages each at once. Every message is filled with one distinct tag
// byte and has a size derived from writer and index, so two interleaved writes would show up as a
// mixed or wrong-length message.
TEST_F(WsTransportTest, ConcurrentWritersNeverInterleave) {
  auto& srv = Server<PlainWs>(wstest::Echo<PlainWs>);
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  constexpr int kWriters = 8, kEach = 10;
  auto writer = [trans](int id) -> awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      // The tag is id * 10 + i, ranging from 0 to 79, and the size is 5000 + id * 700 + i; for
      // writer 3, message 4, the tag is 34 and the size 7104.
      Bytes msg(5000 + id * 700 + i, static_cast<std::uint8_t>(id * kEach + i));
      Error e = co_await trans->WriteMessage(BinaryMessage, std::span<const std::uint8_t>(msg));
      EXPECT_FALSE(e) << e.message();
    }
  };
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWriters; ++w) done.push_back(asio::co_spawn(rt.executor(), writer(w), asio::use_future));
  std::set<int> seen;
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto r = Run(trans->ReadMessage());
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_FALSE(r.data.empty());
    const std::uint8_t tag = r.data[0];
    // The tag decodes back to writer and index (34 gives writer 3, message 4), and that fixes the
    // expected size.
    const int id = tag / kEach, i = tag % kEach;
    EXPECT_EQ(r.data.size(), std::size_t(5000 + id * 700 + i));
    // Every byte must equal the tag, so a message built from two writers' bytes fails here.
    EXPECT_EQ(std::count(r.data.begin(), r.data.end(), tag), std::ptrdiff_t(r.data.size()));
    seen.insert(tag);
  }
  // Waiting on the writers surfaces their failures before the final check. 80 distinct tags mean
  // no message was lost or duplicated.
  for (auto& f : done) f.get();
  EXPECT_EQ(seen.size(), std::size_t(kWriters * kEach));
}

// A peer that holds the connection but never reads: it answers no ping.
awaitable<void> Silent(PlainWs& ws) {
  // The timer outlasts the test and the handler never reads, so Beast never processes the client's
  // pings and sends no pongs.
  asio::steady_timer t(ws.get_executor(), 60s);
  co_await t.async_wait(use_nothrow);
}

TEST_F(WsTransportTest, KeepaliveClosesSilentPeer) {
  auto& srv = Server<PlainWs>(Silent);
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  // Short close timings bound how long the close started by the keep-alive can wait on this peer.
  trans->SetCloseTimings({50ms, 50ms});
  ::testing::internal::CaptureStderr();
  // Stderr is captured from before the keep-alive starts, so that its log lines can be checked:
  // the log must report the close and no keep-alive error.
  Run(trans->SetKeepalive(200ms));
  // The pending read ends once the keep-alive gives up on the peer.
  auto r = Run(trans->ReadMessage());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.err);
  EXPECT_THAT(log, ::testing::HasSubstr("Keepalive handler closing connection"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Keepalive error")));
  // A write after the keep-alive has closed the connection must fail, so the returned Error
  // converts to true.
  EXPECT_TRUE(Run(trans->WriteMessage(BinaryMessage, std::string_view("late"))));
}

TEST_F(WsTransportTest, KeepaliveKeepsAnsweringPeer) {
  auto& srv = Server<PlainWs>(wstest::Echo<PlainWs>);
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  // Periods long enough that a loaded sanitizer run still answers in time.
  Run(trans->SetKeepalive(500ms));
  // A reader sees the pongs; the connection outlives several keep-alive periods.
  auto reader = asio::co_spawn(rt.executor(), trans->ReadMessage(), asio::use_future);
  // The sleep spans more than three 500 ms keep-alive periods before the connection is used again.
  std::this_thread::sleep_for(1600ms);
  EXPECT_FALSE(Run(trans->WriteMessage(BinaryMessage, std::string_view("still here"))));
  auto r = reader.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, B("still here"));
  EXPECT_FALSE(Run(trans->Close()));
}

TEST_F(WsTransportTest, ZeroIntervalStopsKeepalive) {
  auto& srv = Server<PlainWs>(wstest::Echo<PlainWs>);
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  // Nobody reads, so pongs go unseen: a running keep-alive would close within 200 ms.
  Run(trans->SetKeepalive(100ms));
  // A zero interval stops the keep-alive started just before; the 500 ms sleep is well past the
  // point where it would have closed the connection.
  Run(trans->SetKeepalive(0ms));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(Run(trans->WriteMessage(BinaryMessage, std::string_view("alive"))));
  auto r = Run(trans->ReadMessage());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, B("alive"));
}

TEST_F(WsTransportTest, CloseReturnsWhenReaderSeesTheAnswer) {
  auto& srv = Server<PlainWs>(wstest::Echo<PlainWs>);
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  // A wait that the test would never outlast: Close must end on the answer.
  trans->SetCloseTimings({1s, 1h});
  // Close sends the close frame and the echo peer answers it. The pending reader receives that
  // answer, so Close returns without sitting out the hour-long wait.
  auto reader = asio::co_spawn(rt.executor(), trans->ReadMessage(), asio::use_future);
  std::this_thread::sleep_for(50ms);  // lets the reader get to its read first
  EXPECT_FALSE(Run(trans->Close()));
  auto r = reader.get();
  EXPECT_TRUE(r.err);
  // The reader that saw the answer reports the peer's close (an empty one: no status).
  if (trans->ClosedSignal().IsSet()) {
    EXPECT_EQ(CloseErrorCode(r.err), CloseNoStatusReceived) << r.err.message();
  }
  // Again: the close frame is already out, only the network close is repeated.
  EXPECT_TRUE(Run(trans->Close()));
}

TEST_F(WsTransportTest, CloseWithoutAnswerWaitsThenCloses) {
  auto seen = std::make_shared<std::promise<std::string>>();
  auto go = std::make_shared<net::AsyncEvent>();
  auto& srv = Server<PlainWs>([seen, go](PlainWs& ws) -> awaitable<void> {
    co_await go->Wait();  // not reading: our close gets no answer
    // once makes sure the promise is set a single time, either by the close callback or by the
    // read ending without one; a second set_value on a std::promise throws.
    auto once = std::make_shared<std::atomic<bool>>(false);
    ws.control_callback([seen, once, &ws](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && !once->exchange(true))
        seen->set_value(Sprintf("close code %d", int(ws.reason().code)));
    });
    beast::flat_buffer buf;
    co_await ws.async_read(buf, use_nothrow);
    if (!once->exchange(true)) seen->set_value("no close frame");
  });
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  trans->SetCloseTimings({1s, 100ms});
  EXPECT_FALSE(Run(trans->Close()));
  // No answer came back, so the closed signal that a peer's close raises is still unset.
  EXPECT_FALSE(trans->ClosedSignal().IsSet());
  go->Set();
  // The close frame went out with no status code (Beast reads that as code 0).
  EXPECT_EQ(seen->get_future().get(), "close code 0");
  // A second Close finds the network connection already shut and reports that.
  EXPECT_EQ(Run(trans->Close()).message(), "use of closed network connection");
}

TEST_F(WsTransportTest, CloseWithoutReaderEndsOnTheAnswer) {
  auto& srv = Server<PlainWs>(wstest::Echo<PlainWs>);
  auto trans = Connect(srv);
  ASSERT_TRUE(trans);
  // With nobody reading, the close itself reads the answer instead of sitting out the wait.
  trans->SetCloseTimings({1s, 1h});
  // With no pending reader, Close reads the answer itself; the read that follows then fails on the
  // closed transport.
  EXPECT_FALSE(Run(trans->Close()));
  auto r = Run(trans->ReadMessage());
  EXPECT_TRUE(r.err);
}

TEST(WsTransportValues, RemoteAddr) {
  struct Case {
    std::string in, out;
  };
  // Addresses without a port get :0 and bare IPv6 addresses gain brackets; host names pass through
  // unresolved.
  for (const auto& c : std::vector<Case>{{"10.0.0.5:443", "10.0.0.5:443"},
                                         {"10.0.0.5", "10.0.0.5:0"},
                                         {"::1", "[::1]:0"},
                                         {"[::1]", "[::1]:0"},
                                         {"[::1]:8080", "[::1]:8080"},
                                         {"db.example.test", "db.example.test:0"}}) {
    auto a = NewRemoteAddr("tcp", c.in);
    EXPECT_EQ(a.String(), c.out) << c.in;
    EXPECT_EQ(a.Network(), "tcp");
  }
}

TEST(WsTransportValues, UnexpectedErrors) {
  struct Case {
    Error err;
    bool unexpected;
  };
  // going_away is reused below inside Errorf, to show that wrapping turns an expected close into
  // an unexpected error.
  const Error going_away = NewCloseError(1001);
  // 1000, 1001 (with or without a reason) and 1006 are expected ends; 1011, 1005, wrapped errors
  // and plain errors are unexpected.
  const std::vector<Case> cases = {
      {Error::FromCode(asio::error::eof), false},
      {NewCloseError(1000), false},
      {going_away, false},
      {NewCloseError(1001, "bye"), false},
      {NewCloseError(1006, "unexpected EOF"), false},
      {NewCloseError(1011), true},
      {NewCloseError(1005), true},
      {Errorf("read: %w", going_away), true},  // only the error itself counts
      {Error::New("connection reset by peer"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnexpectedExtenderTransportError(c.err), c.unexpected) << c.err.message();
}

}  // namespace
}  // namespace wp::wire
