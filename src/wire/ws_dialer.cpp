/*
 * Opens WebSocket connections. New settles the TLS context, time limit, proxy settings and
 * executor once. Dial runs DialOnStrand on a new strand. DialOnStrand parses the ws or wss URL and
 * asks ProxyFor whether to tunnel. It then resolves and connects TCP, optionally sends an HTTP
 * CONNECT, runs TLS for wss and finally the WebSocket handshake. A single deadline, taken at the
 * start, bounds every step and is cleared only after success. NoProxyMatches and SplitEntry read
 * the NO_PROXY exception list for ProxyFor.
 */
#include "wire/ws_dialer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>

#include "net/tls_stream.hpp"
#include "util/base64.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace wp::wire {

namespace {

using boost::system::error_code;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// An empty value counts as unset, so an empty HTTP_PROXY falls through to http_proxy and then to
// "".
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// Only spaces and tabs are trimmed, at both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[::1]" gives "::1". A lone "[" or an unclosed "[::1" is kept as it is.
std::string StripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// "host:port" with an IPv6 host in brackets.
std::string HostPort(const std::string& host, std::string_view port) {
  // Any colon marks an IPv6 literal: ("::1", "443") gives "[::1]:443" and ("ex.com", "80") gives
  // "ex.com:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(port);
  return host + ":" + std::string(port);
}

// Splits a NO_PROXY entry of "host", "host:port" or "[v6]:port".
void SplitEntry(std::string_view e, std::string& host, std::string& port) {
  // By default the whole entry is the host and the port is empty. An entry starting with "[" but
  // missing "]" keeps that default.
  host.assign(e);
  port.clear();
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string_view::npos) return;
    host = std::string(e.substr(1, close - 1));
    // "[::1]:8080" gives host "::1" and port "8080". "[::1]" leaves the port empty.
    if (close + 1 < e.size() && e[close + 1] == ':') port = std::string(e.substr(close + 2));
    return;
  }
  auto colon = e.find(':');
  // Only an entry with exactly one colon is split, so a bare IPv6 entry like "fe80::1" stays whole
  // as the host.
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(e.substr(0, colon));
    port = std::string(e.substr(colon + 1));
  }
}

// Compares a lowercased target with each comma-separated entry and returns true on the first
// match. An entry can be "*", a CIDR network, an IP address or a domain, each optionally with a
// port.
bool NoProxyMatches(std::string_view no_proxy, const std::string& host, std::string_view port) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  const std::string h = AsciiLower(host);
  for (std::string_view piece : SplitAll(no_proxy, ',')) {
    std::string entry = AsciiLower(Trim(piece));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (!is_ip) continue;
      error_code nec;
      if (ip.is_v4()) {
        auto n = asio::ip::make_network_v4(entry, nec);
        if (!nec && asio::ip::make_network_v4(ip.to_v4(), n.prefix_length()).canonical() == n.canonical()) return true;
      } else {
        auto n = asio::ip::make_network_v6(entry, nec);
        if (!nec && asio::ip::make_network_v6(ip.to_v6(), n.prefix_length()).canonical() == n.canonical()) return true;
      }
      continue;
    }
    std::string ehost, eport;
    SplitEntry(entry, ehost, eport);
    // An entry with a port matches only that exact target port. An entry without one matches any
    // port.
    if (!eport.empty() && eport != port) continue;
    error_code eec;
    auto eip = asio::ip::make_address(ehost, eec);
    // An IP entry matches only an equal IP target, never by suffix.
    if (!eec) {
      if (is_ip && eip == ip) return true;
      continue;
    }
    if (ehost.empty()) continue;
    // "*.ex.com" becomes ".ex.com", which matches subdomains by suffix but not ex.com itself. A
    // plain "ex.com" matches ex.com and names ending in ".ex.com", but not "myex.com".
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    if (ehost.front() == '.') {
      if (h.ends_with(ehost)) return true;
    } else if (h == ehost || h.ends_with("." + ehost)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  ProxyEnvironment e;
  e.http_proxy = Env("HTTP_PROXY", "http_proxy");
  e.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  e.no_proxy = Env("NO_PROXY", "no_proxy");
  return e;
}

Result<std::optional<ProxyEnvironment::Proxy>> ProxyEnvironment::ProxyFor(std::string_view scheme,
                                                                          std::string_view host_in,
                                                                          std::string_view port) const {
  using R = Result<std::optional<Proxy>>;
  // Only wss uses HTTPS_PROXY; every other scheme, ws included, uses HTTP_PROXY.
  const std::string& text = scheme == "wss" ? https_proxy : http_proxy;
  if (text.empty()) return R(std::optional<Proxy>());
  const std::string host = AsciiLower(StripBrackets(host_in));
  // localhost and loopback addresses bypass the proxy before NO_PROXY is even consulted.
  if (host == "localhost") return R(std::optional<Proxy>());
  error_code ec;
  if (auto ip = asio::ip::make_address(host, ec); !ec && ip.is_loopback()) return R(std::optional<Proxy>());
  if (NoProxyMatches(no_proxy, host, port)) return R(std::optional<Proxy>());

  // A bare "host:port" means an http proxy.
  std::string url_text = text.find("://") == std::string::npos ? "http://" + text : text;
  auto u = boost::urls::parse_uri(url_text);
  if (!u) return R(Errorf("invalid proxy address %q: %s", text, u.error().message()));
  // Any scheme other than http, such as an https or socks5 URL, is an error rather than a direct
  // connection.
  if (AsciiLower(u->scheme()) != "http") return R(Errorf("proxy: unknown scheme: %s", std::string(u->scheme())));
  Proxy p;
  p.host = StripBrackets(u->encoded_host());
  if (p.host.empty()) return R(Errorf("invalid proxy address %q: no host", text));
  p.port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    p.user = u->user();
    p.password = u->password();
  }
  return R(std::optional<Proxy>(std::move(p)));
}

Result<std::shared_ptr<WsDialer>> WsDialer::New(Options opts) {
  std::shared_ptr<WsDialer> d(new WsDialer());
  if (!opts.root_cas_pem.empty() || opts.insecure) {
    auto ctx = tlsconfig::ClientContext(tlsconfig::Trust::Pem, opts.root_cas_pem, opts.insecure);
    if (!ctx.ok()) {
      // Failure is returned unless insecure was set without roots. In that case a bare client
      // context replaces it, with TLS 1.2 or later and verification off.
      if (!opts.insecure || !opts.root_cas_pem.empty()) return Result<std::shared_ptr<WsDialer>>(ctx.err);
      // Insecure without roots: nothing to trust, nothing verified.
      ctx = tlsconfig::ContextPtr(std::make_shared<ssl::context>(ssl::context::tls_client));
      SSL_CTX_set_min_proto_version(ctx.value->native_handle(), TLS1_2_VERSION);
      ctx.value->set_verify_mode(ssl::verify_none);
    }
    d->tls_ = ctx.value;
  }
  d->timeout_ = opts.handshake_timeout > Clock::duration::zero() ? opts.handshake_timeout : std::chrono::seconds(10);
  d->proxy_ = opts.proxy ? *opts.proxy : ProxyEnvironment::FromEnvironment();
  d->ex_ = opts.executor ? opts.executor : net::Runtime::Global().executor();
  return d;
}

awaitable<Result<std::unique_ptr<WsDialResult>>> WsDialer::Dial(std::string url, http::fields headers) const {
  // Each dial gets a strand of its own on ex_, so its timer handler and its I/O never run at the
  // same time.
  net::Executor strand = net::NewStrand(ex_);
  co_return co_await asio::co_spawn(strand, DialOnStrand(std::move(url), std::move(headers)), asio::use_awaitable);
}

awaitable<Result<std::unique_ptr<WsDialResult>>> WsDialer::DialOnStrand(std::string url, http::fields headers) const {
  using R = Result<std::unique_ptr<WsDialResult>>;
  const auto ex = co_await asio::this_coro::executor;
  // A single deadline covers resolve, connect, CONNECT and both handshakes; each step gets only
  // what time is left.
  const auto deadline = Clock::now() + timeout_;

  auto u = boost::urls::parse_uri(url);
  if (!u) co_return R(Error::New("malformed ws or wss URL"));
  const std::string scheme = AsciiLower(u->scheme());
  if (scheme != "ws" && scheme != "wss") co_return R(Error::New("malformed ws or wss URL"));
  const bool secure = scheme == "wss";
  const std::string host = StripBrackets(u->encoded_host());
  if (host.empty()) co_return R(Error::New("malformed ws or wss URL"));
  const std::string default_port = secure ? "443" : "80";
  const std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : default_port;
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  if (secure && !tls_) co_return R(Error::New("tls: no trusted roots for wss"));

  auto proxy = proxy_.ProxyFor(scheme, host, port);
  if (!proxy.ok()) co_return R(proxy.err);
  // With a proxy, TCP goes to the proxy, while host and port remain the tunnel's target.
  const std::string dial_host = proxy.value ? proxy.value->host : host;
  const std::string dial_port = proxy.value ? proxy.value->port : port;

  // Resolve and connect under the time limit; the timer cancels what is pending.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto sock = std::make_shared<tcp::socket>(ex);
  // The timer handler sets fired before it cancels, so a cancelled resolve or connect reports
  // timed_out instead of an abort. Shared pointers keep the resolver and socket alive for the
  // handler.
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([resolver, sock, fired](error_code ec) {
    // A cancelled timer, meaning the step finished in time, does nothing.
    if (ec) return;
    *fired = true;
    resolver->cancel();
    error_code ignored;
    sock->cancel(ignored);
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(dial_host, dial_port, net::use_nothrow);
  if (rec) {
    timer.cancel();
    co_return R(Errorf("dial tcp %s: %v", HostPort(dial_host, dial_port),
                       Error::FromCode(*fired ? error_code(asio::error::timed_out) : rec)));
  }
  auto [cec, ep] = co_await asio::async_connect(*sock, endpoints, net::use_nothrow);
  timer.cancel();
  // fired is checked even without an error, because the timer may fire just as the connect
  // completes. That case is still treated as a timeout.
  if (cec || *fired)
    co_return R(Errorf("dial tcp %s: %v", HostPort(dial_host, dial_port),
                       Error::FromCode(*fired ? error_code(asio::error::timed_out) : cec)));
  (void)ep;
  error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);

  net::AnyStream raw = net::MakeTcpStream(std::move(*sock));
  // From here the stream's own deadline bounds the remaining steps in place of the timer.
  raw.SetDeadline(deadline);
  // Every later stream wraps raw, so closing it on any failure tears the whole connection down.
  auto fail = [&raw](Error e) {
    raw.Close();
    return R(std::move(e));
  };

  if (proxy.value) {
    const std::string authority = HostPort(host, port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.value->user.empty())
      req.set(http::field::proxy_authorization,
              "Basic " + Base64Encode(proxy.value->user + ":" + proxy.value->password));
    auto [wec, wn] = co_await http::async_write(raw, req, net::use_nothrow);
    if (wec) co_return fail(Errorf("proxy CONNECT: %v", Error::FromCode(wec)));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    // skip tells the parser that no body follows, so the read stops after the CONNECT answer's
    // headers.
    parser.skip(true);
    auto [hec, hn] = co_await http::async_read(raw, buf, parser, net::use_nothrow);
    if (hec) co_return fail(Errorf("proxy CONNECT: %v", Error::FromCode(hec)));
    const auto& res = parser.get();
    if (res.result_int() != 200)
      co_return fail(Errorf("proxy CONNECT: %d %s", res.result_int(), std::string(res.reason())));
    // Nothing may come before our own first bytes; anything buffered would be lost.
    if (buf.size() != 0) co_return fail(Error::New("proxy CONNECT: data after the proxy's answer"));
    (void)wn;
    (void)hn;
  }

  net::AnyStream stream = raw;
  if (secure) {
    auto impl = std::make_shared<net::TlsStreamImpl>(raw, tls_);
    // The TLS setup uses the target host, not the proxy, for server name indication and name
    // checks.
    if (Error e = tlsconfig::PrepareClientSsl(impl->tls().native_handle(), host)) co_return fail(e);
    auto [tec] = co_await impl->tls().async_handshake(ssl::stream_base::client, net::use_nothrow);
    if (tec) co_return fail(Errorf("tls: %v", Error::FromCode(tec)));
    stream = net::AnyStream(impl);
    // The TLS wrapper needs its own copy of the deadline on top of raw's.
    stream.SetDeadline(deadline);
  }

  auto result = std::make_unique<WsDialResult>(stream);
  auto& ws = result->ws;
  websocket::permessage_deflate pmd;
  // Compression is turned off in both directions.
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  // Beast's default User-Agent is removed. The caller's headers are inserted rather than set, so
  // repeated names all go out.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& f : headers) req.insert(f.name_string(), f.value());
  }));
  // The port is left out when it is the scheme's default, and IPv6 is bracketed either way. wss to
  // ::1 on 443 gives "[::1]"; ws to ex.com on 8080 gives "ex.com:8080".
  const std::string host_header = port == default_port ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                                                       : HostPort(host, port);
  auto [hsec] = co_await ws.async_handshake(result->response, host_header, target, net::use_nothrow);
  if (hsec) {
    // upgrade_declined means the server answered without upgrading, and its status is in
    // result->response.
    if (hsec == websocket::error::upgrade_declined)
      co_return fail(Errorf("websocket: bad handshake (%d %s)", result->response.result_int(),
                            std::string(result->response.reason())));
    co_return fail(Errorf("websocket: handshake: %v", Error::FromCode(hsec)));
  }
  // Both deadlines are cleared so that reads on the open connection are not cut off by the
  // opening's time limit.
  stream.SetDeadline(net::AnyStream::NoDeadline());
  raw.SetDeadline(net::AnyStream::NoDeadline());
  co_return R(std::move(result));
}

}  // namespace wp::wire
