#include "net/ssl_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

namespace wp::net {

namespace {
// Largest TLS record with its header: one transport read feeds at least a record.
constexpr std::size_t kReadChunk = 16 * 1024 + 256;
}  // namespace

struct SslStream::State {
  SSL* ssl = nullptr;
  AnyStream next;
  asio::ip::tcp::socket* sock = nullptr;  // set: OpenSSL uses the socket directly

  // Bytes handed to the handshake by the caller, read before the transport.
  std::string prefix;
  std::size_t prefixPos = 0;

  // Buffered mode (transports other than plain TCP): bytes in transit only.
  std::vector<char> in;
  std::size_t inPos = 0;
  bool inEof = false;
  std::string out;
  bool reading = false, writing = false;
  asio::steady_timer readDone, writeDone;

  int sysErr = 0;  // errno of the last failed socket call

  State(AnyStream n, Executor ex) : next(std::move(n)), readDone(ex), writeDone(ex) {}
  ~State() {
    if (ssl) SSL_free(ssl);
  }

  static int bioRead(BIO* b, char* buf, std::size_t len, std::size_t* got);
  static int bioWrite(BIO* b, const char* buf, std::size_t len, std::size_t* put);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* Method();
};

int SslStream::State::bioRead(BIO* b, char* buf, std::size_t len, std::size_t* got) {
  auto* st = static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *got = 0;
  if (st->prefixPos < st->prefix.size()) {
    std::size_t n = std::min(len, st->prefix.size() - st->prefixPos);
    std::memcpy(buf, st->prefix.data() + st->prefixPos, n);
    st->prefixPos += n;
    if (st->prefixPos == st->prefix.size()) {
      std::string().swap(st->prefix);
      st->prefixPos = 0;
    }
    *got = n;
    return 1;
  }
  if (st->sock) {
    int fd = st->sock->is_open() ? st->sock->native_handle() : -1;
    if (fd < 0) {
      st->sysErr = EBADF;
      return 0;
    }
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) return 0;  // end of stream
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(b);
      return 0;
    }
    st->sysErr = errno;
    return 0;
  }
  if (st->inPos < st->in.size()) {
    std::size_t n = std::min(len, st->in.size() - st->inPos);
    std::memcpy(buf, st->in.data() + st->inPos, n);
    st->inPos += n;
    if (st->inPos == st->in.size()) {
      std::vector<char>().swap(st->in);
      st->inPos = 0;
    }
    *got = n;
    return 1;
  }
  if (st->inEof) return 0;
  BIO_set_retry_read(b);
  return 0;
}

int SslStream::State::bioWrite(BIO* b, const char* buf, std::size_t len, std::size_t* put) {
  auto* st = static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *put = 0;
  if (st->sock) {
    int fd = st->sock->is_open() ? st->sock->native_handle() : -1;
    if (fd < 0) {
      st->sysErr = EBADF;
      return 0;
    }
    ssize_t n = ::send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      *put = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_write(b);
      return 0;
    }
    st->sysErr = errno;
    return 0;
  }
  st->out.append(buf, len);
  *put = len;
  return 1;
}

long SslStream::State::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* SslStream::State::Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wp stream");
    BIO_meth_set_read_ex(bm, &State::bioRead);
    BIO_meth_set_write_ex(bm, &State::bioWrite);
    BIO_meth_set_ctrl(bm, &State::bioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

SslStream::SslStream(AnyStream next, SSL_CTX* ctx) : next_(std::move(next)) {
  st_ = std::make_shared<State>(next_, next_.get_executor());
  st_->sock = next_.DirectSocket();
  st_->ssl = SSL_new(ctx);
  if (!st_->ssl) throw std::bad_alloc();
  SSL_set_mode(st_->ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(State::Method());
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, st_.get());
  SSL_set_bio(st_->ssl, bio, bio);
}

SslStream::~SslStream() = default;

SSL* SslStream::native_handle() { return st_->ssl; }

namespace {

using State = SslStream::State;

// One operation from start to its completion; moves through the continuations.
struct OpData {
  // Handlers are moved in at construction only: Boost 1.81's any_completion_handler
  // move assignment recurses without end.
  OpData(std::shared_ptr<State> s, SslStream::Kind k, IoHandler&& io, SslStream::VoidHandler&& v)
      : st(std::move(s)), kind(k), h(std::move(io)), hv(std::move(v)) {}
  std::shared_ptr<State> st;
  SslStream::Kind kind;
  asio::mutable_buffer rb;
  asio::const_buffer wb;
  IoHandler h;
  SslStream::VoidHandler hv;
  asio::any_completion_executor hex;  // where the caller's handler runs
  asio::cancellation_slot slot;
  std::size_t prefixGiven = 0;
  bool async = false;        // completed some I/O: the handler may be called directly
  // The SSL call's outcome while its output is flushed first.
  int want = SSL_ERROR_NONE;
  error_code ec;
  std::size_t n = 0;
  std::string flushing;
};

void Run(std::unique_ptr<OpData> op);
void Act(std::unique_ptr<OpData> op);

void Complete(std::unique_ptr<OpData> op) {
  error_code ec = op->ec;
  std::size_t n = op->n;
  if (op->kind == SslStream::kConnect || op->kind == SslStream::kAccept) {
    if (op->prefixGiven) n = op->prefixGiven - (op->st->prefix.size() - op->st->prefixPos);
  }
  IoHandler h = std::move(op->h);
  SslStream::VoidHandler hv = std::move(op->hv);
  const bool async = op->async;
  Executor io = op->st->next.get_executor();
  // Inner operations left their cancellation handlers in the caller's slot.
  if (op->slot.is_connected()) op->slot.clear();
  op.reset();
  if (async) {
    if (h) std::move(h)(ec, n);
    else std::move(hv)(ec);
    return;
  }
  // Never complete inside the initiating call.
  // post() runs the handler on its own associated executor.
  if (h) asio::post(io, asio::append(std::move(h), ec, n));
  else asio::post(io, asio::append(std::move(hv), ec));
}

// The continuation of every transport step: on the caller's executor, with its
// cancellation slot.
struct Step {
  std::unique_ptr<OpData> op;
  void (*next)(std::unique_ptr<OpData>, error_code, std::size_t);
  void operator()(error_code ec, std::size_t n) { next(std::move(op), ec, n); }
  void operator()(error_code ec) { next(std::move(op), ec, 0); }
};

template <class Next>
auto Bind(std::unique_ptr<OpData> op, Next next) {
  op->async = true;
  auto ex = op->hex;
  asio::cancellation_slot slot = op->slot;
  return asio::bind_executor(ex, asio::bind_cancellation_slot(slot, Step{std::move(op), next}));
}

error_code MapSslError(int err, const State& st) {
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (err == SSL_ERROR_SYSCALL) {
    unsigned long e = ERR_get_error();
    if (e) return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    if (st.sysErr) return error_code(st.sysErr, asio::error::get_system_category());
    return asio::ssl::error::stream_truncated;
  }
  unsigned long e = ERR_get_error();
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  if (st.sysErr && !e) return error_code(st.sysErr, asio::error::get_system_category());
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

// Clearing walks every slot of the thread's error queue, which showed in profiles of
// keep-alive requests; the queue is nearly always empty already.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

void Run(std::unique_ptr<OpData> op) {
  State& st = *op->st;
  for (int round = 0;; ++round) {
    ClearErrors();
    st.sysErr = 0;
    std::size_t n = 0;
    int r = 0;
    switch (op->kind) {
      case SslStream::kRead: r = SSL_read_ex(st.ssl, op->rb.data(), op->rb.size(), &n); break;
      case SslStream::kWrite: r = SSL_write_ex(st.ssl, op->wb.data(), op->wb.size(), &n); break;
      case SslStream::kConnect:
      case SslStream::kAccept: r = SSL_do_handshake(st.ssl); break;
      case SslStream::kShutdown: r = SSL_shutdown(st.ssl); break;
      case SslStream::kWaitReadable: {
        // Buffered transports are not waited on: their read needs a buffer anyway.
        bool ready = SSL_has_pending(st.ssl) || st.prefixPos < st.prefix.size() || !st.sock;
        op->want = ready ? SSL_ERROR_NONE : SSL_ERROR_WANT_READ;
        op->ec = {};
        op->n = 0;
        return Act(std::move(op));
      }
    }
    // Our close-notify is out; a second call waits for the peer's.
    if (op->kind == SslStream::kShutdown && r == 0 && round == 0) continue;
    int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(st.ssl, r);
    op->want = SSL_ERROR_NONE;
    op->ec = {};
    op->n = 0;
    if (err == SSL_ERROR_NONE) {
      op->n = n;
    } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      op->want = err;
    } else {
      op->ec = MapSslError(err, st);
    }
    ClearErrors();
    return Act(std::move(op));
  }
}

void AfterFlush(std::unique_ptr<OpData> op, error_code ec, std::size_t) {
  State& st = *op->st;
  st.writing = false;
  st.writeDone.cancel();
  std::string().swap(op->flushing);
  if (ec) {
    op->ec = ec;
    op->want = SSL_ERROR_NONE;
    return Complete(std::move(op));
  }
  Act(std::move(op));
}

void AfterRead(std::unique_ptr<OpData> op, error_code ec, std::size_t n) {
  State& st = *op->st;
  st.reading = false;
  st.readDone.cancel();
  if (n > 0) {
    st.in.resize(n);
    st.inPos = 0;
  } else {
    std::vector<char>().swap(st.in);
  }
  if (ec == asio::error::eof) {
    st.inEof = true;
  } else if (ec && n == 0) {
    op->ec = ec;
    return Complete(std::move(op));
  }
  Run(std::move(op));
}

void AfterWait(std::unique_ptr<OpData> op, error_code ec, std::size_t) {
  if (ec || op->kind == SslStream::kWaitReadable) {
    op->ec = ec;
    op->want = SSL_ERROR_NONE;
    return Complete(std::move(op));
  }
  Run(std::move(op));
}

// Another operation's transport step ended: try again.
void Retry(std::unique_ptr<OpData> op, error_code, std::size_t) { Act(std::move(op)); }

// What the outcome of the SSL call needs: output flushed, then more input, room to
// write, or the caller's completion.
void Act(std::unique_ptr<OpData> op) {
  State& st = *op->st;
  if (!st.sock && !st.out.empty()) {
    if (st.writing) {
      st.writeDone.expires_at(Clock::time_point::max());
      return st.writeDone.async_wait(Bind(std::move(op), &Retry));
    }
    st.writing = true;
    op->flushing = std::move(st.out);
    st.out.clear();
    auto buf = asio::buffer(op->flushing);
    // st outlives the write: the operation holds it.
    return asio::async_write(st.next, buf, Bind(std::move(op), &AfterFlush));
  }
  if (op->want == SSL_ERROR_NONE) return Complete(std::move(op));
  const bool wantRead = op->want == SSL_ERROR_WANT_READ;
  if (st.sock) {
    // The deadline of the caller's direction applies to the wait.
    bool forRead = op->kind == SslStream::kRead || op->kind == SslStream::kWaitReadable ||
                   (op->kind != SslStream::kWrite && wantRead);
    auto w = wantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    auto impl = st.next.impl();
    return impl->wait(forRead, w, IoHandler(Bind(std::move(op), &AfterWait)));
  }
  if (!wantRead) {
    // A buffered transport never refuses a write; OpenSSL asked for room anyway.
    op->ec = asio::error::operation_not_supported;
    return Complete(std::move(op));
  }
  if (st.reading) {
    st.readDone.expires_at(Clock::time_point::max());
    return st.readDone.async_wait(Bind(std::move(op), &Retry));
  }
  st.reading = true;
  st.in.resize(kReadChunk);
  st.inPos = 0;
  auto buf = asio::buffer(st.in);
  st.next.async_read_some(buf, Bind(std::move(op), &AfterRead));
}

}  // namespace

void SslStream::start(Kind k, asio::mutable_buffer rb, asio::const_buffer wb, IoHandler h) {
  auto hex = asio::get_associated_executor(h, next_.get_executor());
  auto slot = asio::get_associated_cancellation_slot(h);
  auto op = std::make_unique<OpData>(st_, k, std::move(h), VoidHandler());
  op->rb = rb;
  op->wb = wb;
  op->hex = hex;
  op->slot = slot;
  if ((k == kRead && rb.size() == 0) || (k == kWrite && wb.size() == 0)) return Complete(std::move(op));
  Run(std::move(op));
}

void SslStream::startVoid(Kind k, VoidHandler h) {
  if (k == kConnect) SSL_set_connect_state(st_->ssl);
  if (k == kAccept) SSL_set_accept_state(st_->ssl);
  auto hex = asio::get_associated_executor(h, next_.get_executor());
  auto slot = asio::get_associated_cancellation_slot(h);
  auto op = std::make_unique<OpData>(st_, k, IoHandler(), std::move(h));
  op->hex = hex;
  op->slot = slot;
  Run(std::move(op));
}

void SslStream::startPrefixed(Kind k, asio::const_buffer initial, IoHandler h) {
  st_->prefix.assign(static_cast<const char*>(initial.data()), initial.size());
  st_->prefixPos = 0;
  if (k == kConnect) SSL_set_connect_state(st_->ssl);
  else SSL_set_accept_state(st_->ssl);
  auto hex = asio::get_associated_executor(h, next_.get_executor());
  auto slot = asio::get_associated_cancellation_slot(h);
  auto op = std::make_unique<OpData>(st_, k, std::move(h), VoidHandler());
  op->prefixGiven = initial.size();
  op->hex = hex;
  op->slot = slot;
  Run(std::move(op));
}

}  // namespace wp::net
