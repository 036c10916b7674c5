/*
 * Sends HTTP/1.1 requests over plain TCP or TLS with Beast coroutines, following redirects and
 * reusing connections. Do sets one deadline and one time limit. Chain resolves each hop and
 * rewrites the request between redirects. RoundTrip builds the message, takes a pooled connection
 * or dials a new one, then writes and reads through WriteAndRead. The shared Pool is guarded by
 * one mutex; it keeps idle connections per key and counts live connections per key. A slot is
 * taken in Acquire, belongs to the Conn from Dial on, and is returned by the Conn's destructor.
 */
#include "net/https_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "log/log.hpp"
#include "net/runtime.hpp"
#include "net/stream.hpp"
#include "util/strings.hpp"

namespace wp::https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using net::awaitable;
using net::use_nothrow;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Caps the status line plus headers of each response read in WriteAndRead; the body has its own
// per-call limit.
constexpr std::size_t kHeaderLimit = 64 * 1024;

struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // always set
  std::string authority;  // Host header value
  std::string path;       // origin-form request target
};

// Accepts only absolute http or https URLs with a non-empty host. The scheme is compared
// case-insensitively, and a missing or empty port falls back to the scheme's default. An empty
// path becomes "/", and any query is appended after it.
Result<Target> ParseTarget(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Error::New(Sprintf("parse %q: %s", url, r.error().message()));
  const auto& u = *r;
  Target t;
  std::string scheme = AsciiLower(u.scheme());
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return Error::New(Sprintf("unsupported protocol scheme %q", scheme));
  if (!u.has_authority() || u.encoded_host().empty()) return Error::New(Sprintf("no host in request URL %q", url));
  t.host = u.host_address();
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.authority = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// The statuses Chain follows; any other status, other 3xx codes included, ends the chain and is
// returned as is.
bool IsRedirect(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Methods that RoundTrip may send a second time. POST and PATCH are left out, so their failure on
// a reused connection is reported instead of repeated.
bool Idempotent(http::verb v) {
  return v == http::verb::get || v == http::verb::head || v == http::verb::options || v == http::verb::put ||
         v == http::verb::delete_ || v == http::verb::trace;
}

// Credentials stay with the host they were meant for: a redirect elsewhere drops them
// unless it goes to the same domain or one of its subdomains.
bool SameDomainOrSub(const std::string& from, const std::string& to) {
  std::string a = AsciiLower(from), b = AsciiLower(to);
  if (a == b) return true;
  // A suffix match alone is not enough. With from "example.com", "api.example.com" passes because
  // the character before the suffix is a dot, while "myexample.com" fails.
  return b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 && b[b.size() - a.size() - 1] == '.';
}

std::string DurationText(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Whole seconds print as seconds, anything else as milliseconds: 60000 ms gives "60s", 1500 ms
  // gives "1500ms".
  return ms % 1000 == 0 ? Sprintf("%ds", ms / 1000) : Sprintf("%dms", ms);
}

std::string MethodName(http::verb v) {
  return std::string(http::to_string(v));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Pool: idle connections by key, and the per-host connection count with its waiters.

struct Client::Conn {
  // The pool key from RoundTrip; it files the connection as idle and names the slot released by
  // the destructor.
  std::string key;
  std::string host_port;
  net::AnyStream raw;
  std::unique_ptr<ssl::stream<net::AnyStream>> tls;
  tlsconfig::ContextPtr ctx;  // outlives the TLS stream
  beast::flat_buffer buf;
  // Stamped by PutIdle; TakeIdle compares it with now, and eviction compares it across keys.
  Clock::time_point idle_since{};
  // Weak, so a connection that outlives the pool skips the release instead of keeping the pool
  // alive.
  std::weak_ptr<Pool> pool;

  ~Conn();
};

struct Client::Pool {
  explicit Pool(Limits l) : limits(l) {}
  struct Waiter {
    net::AsyncEvent ev;
    bool got_slot = false;  // set under mu before ev
  };
  // Connection slots are counted per pool key (host, port, scheme and TLS settings):
  // calls with TLS settings of their own behave like a client of their own.
  struct Host {
    std::size_t active = 0;  // connections that exist, busy or idle
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  // Slot: the caller may dial and owns one count in active. IdleReady: a connection was just put
  // back idle, so the caller retries TakeIdle and owns nothing. Cancelled: the wait was aborted.
  enum class Grant { Cancelled, Slot, IdleReady };
  Limits limits;
  mutable std::mutex mu;
  // Per key, the oldest connection is at the front and the most recently returned at the back;
  // idle_count is the sum of all deque sizes.
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  std::size_t idle_count = 0;
  std::map<std::string, Host> hosts;

  // Waits for a free connection slot, or for a connection to come back idle.
  awaitable<Grant> Acquire(const std::string& key) {
    // Shared so that Release or PutIdle, running on another thread, can still reach the waiter
    // after it has given up.
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard l(mu);
      auto& h = hosts[key];
      // A per-host limit of zero means no limit.
      if (limits.max_conns_per_host == 0 || h.active < limits.max_conns_per_host) {
        ++h.active;
        co_return Grant::Slot;
      }
      h.waiters.push_back(w);
    }
    // Resumes when Release hands over a slot (got_slot true) or PutIdle signals an idle connection
    // (got_slot false).
    auto ec = co_await w->ev.Wait();
    bool slot;
    {
      std::lock_guard l(mu);
      slot = w->got_slot;
      // The waiter is removed unless Release or PutIdle already popped it; in that case got_slot
      // says whether a slot came with it.
      if (ec) {
        auto& q = hosts[key].waiters;
        auto it = std::find(q.begin(), q.end(), w);
        if (it != q.end()) q.erase(it);
      }
    }
    if (!ec) co_return slot ? Grant::Slot : Grant::IdleReady;
    if (slot) Release(key);  // a slot was passed on just as we gave up
    co_return Grant::Cancelled;
  }

  // Called when a connection is destroyed, and by Acquire to return a slot it was handed too late.
  // With waiters queued, active is unchanged and the front waiter inherits the slot. Otherwise the
  // count drops, and the host entry is erased at zero so the map holds only keys in use.
  void Release(const std::string& key) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard l(mu);
      auto it = hosts.find(key);
      if (it == hosts.end()) return;
      auto& h = it->second;
      if (!h.waiters.empty()) {
        next = std::move(h.waiters.front());  // the slot passes on; active stays
        h.waiters.pop_front();
        next->got_slot = true;
      } else if (h.active > 0 && --h.active == 0) {
        hosts.erase(it);
      }
    }
    if (next) next->ev.Set();
  }

  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    // Conn's destructor calls Release, which takes mu. Destroying stale connections under this
    // lock would lock the non-recursive mutex twice on one thread, so they are destroyed when the
    // function returns.
    std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
    std::unique_ptr<Conn> out;
    {
      std::lock_guard l(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto now = Clock::now();
      auto& q = it->second;
      while (!q.empty()) {
        auto c = std::move(q.back());  // most recently used first
        q.pop_back();
        --idle_count;
        // A connection past idle_timeout, or whose stream is no longer open, is discarded; its
        // destruction releases its slot.
        if (now - c->idle_since > limits.idle_timeout || !c->raw.IsOpen()) {
          stale.push_back(std::move(c));
          continue;
        }
        out = std::move(c);
        break;
      }
      if (q.empty()) idle.erase(it);
    }
    return out;
  }

  // RoundTrip calls this only for a connection whose response was fully read. The connection keeps
  // its per-host slot while idle.
  void PutIdle(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> evicted;
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard l(mu);
      // With no idle capacity the connection is destroyed here, which closes it and releases its
      // slot.
      if (limits.max_idle_total == 0) {
        evicted = std::move(c);
      } else {
        if (idle_count >= limits.max_idle_total) {
          // Evict the connection idle the longest.
          auto oldest = idle.end();
          // Each deque's front is its oldest entry, so comparing fronts finds the connection idle
          // longest overall. Evicting it keeps idle_count at most max_idle_total.
          for (auto it = idle.begin(); it != idle.end(); ++it)
            if (oldest == idle.end() || it->second.front()->idle_since < oldest->second.front()->idle_since)
              oldest = it;
          if (oldest != idle.end()) {
            evicted = std::move(oldest->second.front());
            oldest->second.pop_front();
            --idle_count;
            if (oldest->second.empty()) idle.erase(oldest);
          }
        }
        c->idle_since = Clock::now();
        auto hit = hosts.find(c->key);
        // Wakes one waiter without granting a slot, so it resumes with IdleReady and calls
        // TakeIdle. If another caller takes the connection first, that waiter asks Acquire again.
        if (hit != hosts.end() && !hit->second.waiters.empty()) {
          next = std::move(hit->second.waiters.front());
          hit->second.waiters.pop_front();
        }
        idle[c->key].push_back(std::move(c));
        ++idle_count;
      }
    }
    if (next) next->ev.Set();
  }

  void CloseIdle() {
    // Swapping under the lock and destroying after it keeps the destructors' Release calls outside
    // mu.
    std::map<std::string, std::deque<std::unique_ptr<Conn>>> drop;
    {
      std::lock_guard l(mu);
      drop.swap(idle);
      idle_count = 0;
    }
  }
};

// Every connection ends here, whether it is dropped on error, evicted, stale or not kept. Its
// per-host slot is returned whenever the pool still exists.
Client::Conn::~Conn() {
  raw.Close();
  if (auto p = pool.lock()) p->Release(key);
}

// ---------------------------------------------------------------------------------

std::vector<std::string> Response::SetCookies() const {
  std::vector<std::string> out;
  for (auto it = headers.find(http::field::set_cookie); it != headers.end() && it->name() == http::field::set_cookie;
       ++it)
    out.emplace_back(it->value());
  return out;
}

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

bool redirectPolicyFN(http::verb method, std::string_view url, const std::vector<std::string>& via) {
  log::Debugf("Redirect: %v %s To: '%v'", MethodName(method), std::string("HTTP/1.1"), std::string(url));
  for (const auto& v : via) log::Debugf("  Via: '%v'", v);
  return true;
}

Client::Client(tlsconfig::ContextPtr tls, Limits limits)
    : tls_(std::move(tls)), pool_(std::make_shared<Pool>(limits)) {}

// Calls in flight hold the pool through their own shared pointer, so only idle connections close
// here.
Client::~Client() { pool_->CloseIdle(); }

void Client::CloseIdleConnections() { pool_->CloseIdle(); }

// Read under mu because PutIdle and TakeIdle may change the count on other threads.
std::size_t Client::IdleConnections() const {
  std::lock_guard l(pool_->mu);
  return pool_->idle_count;
}

namespace {

Error TlsError(ssl::stream<net::AnyStream>& s, const error_code& ec) {
  // The verify result is checked first, so a rejected certificate is reported with OpenSSL's
  // reason rather than as a bare handshake error.
  long v = SSL_get_verify_result(s.native_handle());
  if (v != X509_V_OK)
    return Errorf("tls: failed to verify certificate: %s", std::string(X509_verify_cert_error_string(v)));
  return Errorf("tls: handshake failed: %w", Error::FromCode(ec));
}

template <class Stream>
awaitable<std::pair<error_code, bool>> WriteAndRead(Stream& s, beast::flat_buffer& buf,
                                                    http::request<http::string_body>& req,
                                                    std::optional<http::response_parser<http::string_body>>& parser,
                                                    std::size_t body_limit) {
  // A write error returns with got_some false, since no response bytes were read.
  auto [wec, wn] = co_await http::async_write(s, req, use_nothrow);
  (void)wn;
  if (wec) co_return std::make_pair(wec, false);
  for (;;) {
    // Each response gets a fresh parser, while buf is reused so bytes read past an interim
    // response are kept for the next one.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(body_limit);
    // A HEAD response has headers but no body, so the parser must not wait for one.
    if (req.method() == http::verb::head) parser->skip(true);
    auto [rec, rn] = co_await http::async_read(s, buf, *parser, use_nothrow);
    (void)rn;
    // got_some tells RoundTrip whether any response bytes arrived; if they did, no retry is made.
    if (rec) co_return std::make_pair(rec, parser->got_some());
    // 101 is treated as final, because the connection then leaves HTTP.
    unsigned st = parser->get().result_int();
    if (st >= 100 && st < 200 && st != 101) continue;  // interim response: the real one follows
    co_return std::make_pair(error_code{}, true);
  }
}

}  // namespace

// One request on one connection (pooled or new), with a single retry when a reused
// connection turns out to have been closed by the server before answering.
static awaitable<Result<Response>> RoundTrip(std::shared_ptr<Client::Pool> pool, tlsconfig::ContextPtr ctx,
                                             const Target& t, const Request& req, const CallOptions& opts,
                                             Clock::time_point deadline);

awaitable<Result<Response>> Client::Get(std::string url, Headers headers, CallOptions opts) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  co_return co_await Do(std::move(r), std::move(opts));
}

namespace {

// Each pass sends the current request, then either returns the response or builds the next request
// from its Location header. All hops share one deadline and one TLS context.
awaitable<Result<Response>> Chain(std::shared_ptr<Client::Pool> pool, tlsconfig::ContextPtr ctx, Request req,
                                  CallOptions opts, Clock::time_point deadline) {
  std::vector<std::string> via;
  std::string first_host;
  for (;;) {
    auto t = ParseTarget(req.url);
    if (!t.ok()) co_return t.err;
    // Credentials are judged against the chain's first host, not the previous hop.
    if (first_host.empty()) first_host = t.value.host;
    auto r = co_await RoundTrip(pool, ctx, t.value, req, opts, deadline);
    if (!r.ok()) co_return r.err;
    if (!IsRedirect(r.value.status)) co_return r;
    std::string loc = r.value.Header("Location");
    if (loc.empty()) co_return r;  // nothing to follow: the caller sees the redirect itself
    boost::urls::url next;
    auto base = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(loc);
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next))
      co_return Error::New(Sprintf("failed to parse Location header %q", loc));
    std::string next_url(next.buffer());

    Request nreq = req;
    nreq.url = next_url;
    unsigned st = r.value.status;
    // 303 turns any method except HEAD into GET; 301 and 302 do so only for POST. The body and its
    // Content-Type and Content-Length headers are dropped along with the method.
    if ((st == 301 || st == 302 || st == 303) && req.method != http::verb::head &&
        (st == 303 || req.method == http::verb::post)) {
      nreq.method = http::verb::get;
      nreq.body.clear();
      std::erase_if(nreq.headers, [](const auto& h) {
        auto n = AsciiLower(h.first);
        return n == "content-type" || n == "content-length";
      });
    }
    auto nt = ParseTarget(next_url);
    // If the next URL fails to parse here, the headers stay, and the failure is returned by
    // ParseTarget at the top of the next pass.
    if (nt.ok() && !SameDomainOrSub(first_host, nt.value.host)) {
      std::erase_if(nreq.headers, [](const auto& h) {
        auto n = AsciiLower(h.first);
        return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2";
      });
    }
    // via lists every URL already requested, oldest first, for the redirect policy.
    via.push_back(req.url);
    if (!redirectPolicyFN(nreq.method, nreq.url, via)) co_return r;
    req = std::move(nreq);
  }
}

}  // namespace

awaitable<Result<Response>> Client::Do(Request req, CallOptions opts) {
  // A timeout of zero or less uses kDefaultTimeout.
  auto timeout = opts.timeout > Clock::duration::zero() ? opts.timeout : Clock::duration(kDefaultTimeout);
  // Every socket gets this deadline, so stuck I/O fails with timed_out, while WithTimeout cancels
  // the whole chain. Both cases produce the same time-limit message, prefixed with the method and
  // URL.
  auto deadline = Clock::now() + timeout;
  // Per-call TLS settings apply to every hop, and the context's address in the pool key keeps
  // their connections apart.
  auto ctx = opts.tls ? opts.tls : tls_;
  std::string what = Sprintf("%s %q", MethodName(req.method), req.url);
  auto r = co_await net::WithTimeout(Chain(pool_, ctx, req, opts, deadline), timeout);
  if (!r) co_return Errorf("%s: %w", what, Error::New(Sprintf("time limit of %s exceeded", DurationText(timeout))));
  if (!r->ok()) {
    if (r->err.Is(asio::error::timed_out))
      co_return Errorf("%s: %w", what, Error::New(Sprintf("time limit of %s exceeded", DurationText(timeout))));
    co_return Errorf("%s: %w", what, r->err);
  }
  co_return std::move(*r);
}

static awaitable<Result<std::unique_ptr<Client::Conn>>> Dial(std::shared_ptr<Client::Pool> pool,
                                                             tlsconfig::ContextPtr ctx, const Target& t,
                                                             const std::string& key, Clock::time_point deadline) {
  // An IPv6 literal such as host "::1" with port "443" is bracketed to "[::1]:443"; other hosts
  // are joined with a colon.
  std::string host_port = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  auto conn = std::make_unique<Client::Conn>();
  conn->key = key;
  conn->host_port = host_port;
  conn->pool = pool;  // from here the slot is released with the connection

  auto caller = co_await asio::this_coro::executor;
  // Each connection gets a strand of its own over the caller's pool, so its I/O is serialized
  // without joining the caller's strand.
  auto ex = net::NewStrand(caller);
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, use_nothrow);
  if (rec) co_return Errorf("dial tcp %s: lookup %s: %w", host_port, t.host, Error::FromCode(rec));
  asio::ip::tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, results, use_nothrow);
  (void)ep;
  if (cec) co_return Errorf("dial tcp %s: %w", host_port, Error::FromCode(cec));
  conn->raw = net::MakeTcpStream(std::move(sock));
  // The deadline applies once the TCP stream exists; resolve and connect before it are bounded by
  // Do's overall time limit.
  conn->raw.SetDeadline(deadline);
  if (t.tls) {
    if (!ctx) co_return Error::New("tls: no TLS settings");
    conn->ctx = ctx;
    conn->tls = std::make_unique<ssl::stream<net::AnyStream>>(conn->raw, *ctx);
    // Applies per-host settings to this SSL object before the handshake; any error it returns ends
    // the dial.
    if (auto err = tlsconfig::PrepareClientSsl(conn->tls->native_handle(), t.host)) co_return err;
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_nothrow);
    if (hec) co_return TlsError(*conn->tls, hec);
  }
  co_return std::move(conn);
}

static awaitable<Result<Response>> RoundTrip(std::shared_ptr<Client::Pool> pool, tlsconfig::ContextPtr ctx,
                                             const Target& t, const Request& req, const CallOptions& opts,
                                             Clock::time_point deadline) {
  // For TLS the key is followed by "|" and the context's address in hex. Only calls with equal
  // keys share connections.
  std::string key = (t.tls ? "https://" : "http://") + t.host + ":" + t.port;
  if (t.tls) key += Sprintf("|%x", reinterpret_cast<std::uintptr_t>(ctx.get()));

  http::request<http::string_body> msg{req.method, t.path, 11};
  bool has_host = false;
  for (const auto& [k, v] : req.headers) {
    if (AsciiLower(k) == "host") has_host = true;
    msg.insert(k, v);
  }
  // Host is added from the URL's authority only when the caller gave no Host header in any letter
  // case.
  if (!has_host) msg.set(http::field::host, t.authority);
  if (opts.close_connection) msg.set(http::field::connection, "close");
  // prepare_payload sets Content-Length, so POST, PUT and PATCH send a length of 0 even with an
  // empty body.
  if (!req.body.empty() || req.method == http::verb::post || req.method == http::verb::put ||
      req.method == http::verb::patch) {
    msg.body() = req.body;
    msg.prepare_payload();
  }

  // At most two passes: a second one comes only from the retry below, which requires attempt 0.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Client::Conn> conn = pool->TakeIdle(key);
    bool reused = conn != nullptr;
    // Loops until a connection is in hand. An IdleReady grant may find the returned connection
    // already taken, and then the wait starts over.
    while (!conn) {
      auto grant = co_await pool->Acquire(key);
      if (grant == Client::Pool::Grant::Cancelled) co_return Error::FromCode(asio::error::operation_aborted);
      if (grant == Client::Pool::Grant::IdleReady) {
        conn = pool->TakeIdle(key);
        reused = conn != nullptr;
        continue;
      }
      // The slot belongs to the connection from here (released when it goes).
      auto d = co_await Dial(pool, ctx, t, key, deadline);
      if (!d.ok()) co_return d.err;
      conn = std::move(d.value);
    }
    // A reused connection had its deadline cleared when it went idle, so this call's deadline is
    // set again before writing.
    conn->raw.SetDeadline(deadline);
    std::optional<http::response_parser<http::string_body>> parser;
    std::pair<error_code, bool> res;
    if (conn->tls) res = co_await WriteAndRead(*conn->tls, conn->buf, msg, parser, opts.body_limit);
    else res = co_await WriteAndRead(conn->raw, conn->buf, msg, parser, opts.body_limit);
    auto [ec, got_some] = res;
    if (ec) {
      // A reused connection that failed before any response byte fits a server closing an idle
      // connection, so an idempotent request is sent once more. Timeouts are not retried because
      // the deadline is spent. On continue, conn is destroyed, which closes it and releases its
      // slot.
      if (reused && !got_some && attempt == 0 && Idempotent(req.method) && ec != asio::error::timed_out) continue;
      if (ec == http::error::body_limit) co_return Error::New("http: response body too large");
      co_return Error::FromCode(ec);
    }
    auto& m = parser->get();
    Response out;
    out.status = m.result_int();
    out.reason = std::string(m.reason());
    out.headers = static_cast<const http::fields&>(m.base());
    out.body = std::move(m.body());
    out.url = req.url;
    // The connection is kept only if both sides allow keep-alive, buf holds nothing past this
    // response, and the status is not 101. Otherwise conn is destroyed at return, closing it and
    // releasing its slot.
    bool keep = m.keep_alive() && !opts.close_connection && conn->buf.size() == 0 && out.status != 101;
    if (keep) {
      // Cleared so an idle connection does not time out on the finished call's deadline.
      conn->raw.SetDeadline(net::AnyStream::NoDeadline());
      pool->PutIdle(std::move(conn));
    }
    co_return out;
  }
}

std::shared_ptr<Client> NewHttpsClient() {
  auto ctx = tlsconfig::Get();
  if (!ctx.ok()) {
    log::Errorf(ctx.err.message());
    return nullptr;
  }
  Limits l;
  auto per_host = tlsconfig::GetMaxConnsPerHost();
  // A non-positive setting becomes 0, which Acquire treats as no per-host limit.
  l.max_conns_per_host = per_host > 0 ? static_cast<std::size_t>(per_host) : 0;
  return std::make_shared<Client>(std::move(ctx.value), l);
}

}  // namespace wp::https
