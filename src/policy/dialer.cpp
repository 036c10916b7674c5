/*
 * Builds and runs the dialers that reach a target host. newSessionDialer picks the upstream path
 * once: an explicit proxy URL wrapped in a perHostDialer for the no-proxy list, else ALL_PROXY and
 * NO_PROXY from the environment, else a direct dialer. Each proxy dialer reaches its proxy through
 * the forward dialer it was given. It then negotiates SOCKS5 or HTTP CONNECT on that stream and
 * returns the stream for target traffic. sessionDialer sits on top and sends a session with an
 * extender route through the ICAP client.
 */
#include "policy/dialer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>

#include "config/settings.hpp"
#include "log/log.hpp"
#include "net/tls_stream.hpp"
#include "net/tlsconfig.hpp"
#include "policy/icap_server_params.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace wp::policy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The upper-case name wins. A variable set to the empty string counts as unset, so the lower-case
// name is tried next.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string StripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// User information written the way a URL writes it.
std::string EscapeUserinfo(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits and the listed marks pass through, and every other byte becomes %XY. For
    // example, '@' (0x40) becomes "%40" and ':' becomes "%3A".
    if (std::isalnum(c) || std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Remaining time of a context, or a generous default when it has none.
asio::steady_timer::duration Remaining(const bump::Context& ctx) {
  // A default-constructed deadline means none was set, and the hour keeps WithTimeout bounded. A
  // deadline already past clamps to zero instead of going negative.
  if (ctx.deadline == bump::Clock::time_point{}) return std::chrono::hours(1);
  auto left = ctx.deadline - bump::Clock::now();
  return left > asio::steady_timer::duration::zero() ? left : asio::steady_timer::duration::zero();
}

net::awaitable<Result<net::AnyStream>> ConnectTCP(std::string host, std::string port, const bump::Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto left = Remaining(ctx);
  tcp::resolver resolver(ex);
  // Resolution and connect each get the time left at their own start, so together they stay within
  // one deadline.
  auto resolved = co_await net::WithTimeout(
      [&]() -> net::awaitable<std::tuple<net::error_code, tcp::resolver::results_type>> {
        co_return co_await resolver.async_resolve(StripBrackets(host), port, net::use_nothrow);
      }(),
      left);
  if (!resolved) co_return Errorf("dial tcp %s: i/o timeout", hostport::Join(host, port));
  // Named references rather than a structured binding: the lambda below uses `results`.
  auto& rec = std::get<0>(*resolved);
  auto& results = std::get<1>(*resolved);
  if (rec) co_return Errorf("dial tcp %s: lookup %s: %s", hostport::Join(host, port), host, rec.message());
  tcp::socket sock(ex);
  auto connected = co_await net::WithTimeout(
      [&]() -> net::awaitable<net::error_code> {
        auto [ec, ep] = co_await asio::async_connect(sock, results, net::use_nothrow);
        co_return ec;
      }(),
      Remaining(ctx));
  if (!connected) co_return Errorf("dial tcp %s: i/o timeout", hostport::Join(host, port));
  if (*connected) co_return Errorf("dial tcp %s: %s", hostport::Join(host, port), connected->message());
  // Nagle is turned off so that small protocol writes, such as the SOCKS and CONNECT exchanges, go
  // out at once.
  sock.set_option(tcp::no_delay(true));
  co_return net::MakeTcpStream(std::move(sock));
}

// One step of the SOCKS5 dialogue: the whole request out, then the whole answer in.
net::awaitable<net::error_code> Exchange(net::AnyStream& s, const std::string& out, asio::mutable_buffer in) {
  // async_write and async_read complete only when the whole buffer is transferred, so a short
  // answer shows up as an error rather than a partial read.
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), net::use_nothrow);
  if (wec) co_return wec;
  auto [rec, rn] = co_await asio::async_read(s, in, net::use_nothrow);
  co_return rec;
}

}  // namespace

net::awaitable<Result<net::AnyStream>> directDialer::DialContext(const bump::Context& ctx, std::string,
                                                                 std::string address) {
  auto hp = hostport::Parse(address);
  co_return co_await ConnectTCP(hp.host, hp.port, ctx);
}

net::awaitable<Result<net::AnyStream>> socks5Dialer::DialContext(const bump::Context& ctx, std::string network,
                                                                 std::string address) {
  // The connection to the proxy itself comes from forward_. The target address travels only inside
  // the SOCKS request.
  auto conn = co_await forward_->DialContext(ctx, network, proxyAddr_);
  if (!conn) co_return Errorf("socks connect %s %s->%s: %w", network, proxyAddr_, address, conn.err);
  net::AnyStream s = *conn;
  // The context deadline bounds the whole negotiation and is lifted before the stream is returned.
  s.SetDeadline(ctx.deadline);
  // Every failure closes the proxy stream before reporting, so a half-negotiated connection is
  // never returned.
  auto fail = [&](std::string_view what) {
    s.Close();
    return Errorf("socks connect %s %s->%s: %s", network, proxyAddr_, address, what);
  };
  auto hp = hostport::Parse(address);
  std::string host = StripBrackets(hp.host);
  // atoi yields 0 for a non-numeric port, which the range check rejects. For example, "http" fails
  // and "8080" passes.
  int port = std::atoi(hp.port.c_str());
  if (port <= 0 || port > 65535) co_return fail("port number out of range " + hp.port);

  const bool withAuth = !user_.empty() || !password_.empty();
  std::string greet = withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  unsigned char reply[2];
  if (auto ec = co_await Exchange(s, greet, asio::buffer(reply))) co_return fail(ec.message());
  if (reply[0] != 5) co_return fail("unexpected protocol version " + std::to_string(reply[0]));
  // reply[1] is the method the proxy chose: 0x02 leads to the username/password step, 0x00 needs
  // nothing more, and anything else ends the dial.
  if (reply[1] == 0x02) {
    // Each field carries a one-byte length, hence the limit of 255.
    if (user_.size() > 255 || password_.size() > 255) co_return fail("invalid username/password");
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user_.size());
    auth += user_;
    auth += static_cast<char>(password_.size());
    auth += password_;
    if (auto ec = co_await Exchange(s, auth, asio::buffer(reply))) co_return fail(ec.message());
    // The auth answer reuses the two-byte buffer. Only its status byte is checked, and zero means
    // success.
    if (reply[1] != 0) co_return fail("username/password authentication failed");
  } else if (reply[1] != 0x00) {
    co_return fail("no acceptable authentication methods");
  }

  std::string req("\x05\x01\x00", 3);
  net::error_code ipec;
  // IP literals go out as raw 4- or 16-byte addresses. Anything else is sent as a name for the
  // proxy to resolve.
  auto ip = asio::ip::make_address(host, ipec);
  if (!ipec && ip.is_v4()) {
    req += '\x01';
    auto b = ip.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ipec && ip.is_v6()) {
    req += '\x04';
    auto b = ip.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (host.size() > 255) co_return fail("FQDN too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes in network byte order, so 8080 becomes 0x1F, 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  unsigned char head[4];
  if (auto ec = co_await Exchange(s, req, asio::buffer(head))) co_return fail(ec.message());
  if (head[0] != 5) co_return fail("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) co_return fail("unknown error " + std::to_string(head[1]));
  // The bound address in the answer must be read off the stream even though it is discarded;
  // otherwise its bytes would reach the caller as data.
  std::size_t addrLen = 0;
  if (head[3] == 1) addrLen = 4;
  else if (head[3] == 4) addrLen = 16;
  else if (head[3] == 3) {
    unsigned char l;
    auto [lec, ln] = co_await asio::async_read(s, asio::buffer(&l, 1), net::use_nothrow);
    if (lec) co_return fail(lec.message());
    // For a name, this byte gives its length, so a length of 11 means 11 + 2 port bytes are read
    // next.
    addrLen = l;
  } else {
    co_return fail("unknown address type " + std::to_string(head[3]));
  }
  std::string bound(addrLen + 2, '\0');
  auto [bec, bn] = co_await asio::async_read(s, asio::buffer(bound), net::use_nothrow);
  if (bec) co_return fail(bec.message());
  s.SetDeadline(net::AnyStream::NoDeadline());
  co_return s;
}

net::awaitable<Result<net::AnyStream>> httpConnectDialer::DialContext(const bump::Context& ctx, std::string,
                                                                      std::string address) {
  log::NOVUTrace(3, "connecting to '%s' through http connect proxy %s", address, String());
  net::AnyStream conn;
  // Closes whatever stream conn holds at the time of failure: the raw one, or the TLS one once it
  // has replaced it. It also traces the message.
  auto failed = [&](Error e) {
    if (conn) conn.Close();
    log::NOVUTrace(3, "%s", e.message());
    return e;
  };
  auto raw = co_await dialer->DialContext(ctx, "tcp", proxyAddr);
  if (!raw) co_return failed(Errorf("failed to connect to proxy: %w", raw.err));
  conn = *raw;
  if (tls) {
    // tlsContext lets a caller supply its own trust. Without it, a system-trust context is built
    // on every dial.
    std::shared_ptr<asio::ssl::context> c = tlsContext;
    if (!c) {
      auto made = tlsconfig::ClientContext(tlsconfig::Trust::System);
      if (!made) co_return failed(Errorf("failed to connect to proxy: %w", made.err));
      c = *made;
      SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    }
    conn.SetDeadline(ctx.deadline);
    // The proxy's own host is verified, not the target. Brackets are stripped so that an IPv6
    // proxy is checked as an address.
    auto t = co_await net::TlsClientHandshake(conn, c, StripBrackets(hostport::Parse(proxyAddr).host));
    if (!t) co_return failed(Errorf("failed to connect to proxy: %w", t.err));
    conn = *t;
  }
  conn.SetDeadline(ctx.deadline);
  // The request goes out in three writes: the request line, optional Basic credentials, then the
  // blank line that ends the head.
  std::string line = Sprintf("CONNECT %s HTTP/1.1\r\n", address);
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(line), net::use_nothrow); ec)
    co_return failed(Errorf("failed to send connect request: %w", Error::FromCode(ec)));
  if (!auth.empty()) {
    std::string h = Sprintf("Authorization: Basic %s\r\n", auth);
    if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(h), net::use_nothrow); ec)
      co_return failed(Errorf("failed to send connect request basic authorization header: %w", Error::FromCode(ec)));
  }
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer("\r\n", 2), net::use_nothrow); ec)
    co_return failed(Errorf("failed to send connect request delimiter: %w", Error::FromCode(ec)));

  // The response head, read through a 4096-byte buffer as a buffered reader would.
  std::string buf;
  // The 4096-byte cap makes async_read_until fail with not_found when no blank line arrives within
  // it; that failure is reported as a full buffer.
  auto dyn = asio::dynamic_buffer(buf, 4096);
  // headLen counts up to and including the blank line. read_until may have pulled further bytes
  // into buf.
  auto [rec, headLen] = co_await asio::async_read_until(conn, dyn, "\r\n\r\n", net::use_nothrow);
  if (rec) {
    Error e = rec == asio::error::not_found ? Error::New("bufio: buffer full") : Error::FromCode(rec);
    co_return failed(Errorf("failed to read connect response: %w", e));
  }
  std::string_view head(buf.data(), headLen);
  auto sp1 = head.find(' ');
  auto eol = head.find("\r\n");
  if (sp1 == std::string_view::npos || sp1 > eol || head.substr(0, 5) != "HTTP/")
    co_return failed(Errorf("failed to read connect response: %w", Error::New("malformed HTTP response")));
  // status is the text after the first space, e.g. "200 Connection established" from "HTTP/1.1 200
  // Connection established".
  std::string status(head.substr(sp1 + 1, eol - sp1 - 1));
  // Only 200 succeeds; "2000" or "200x" does not count.
  if (status.substr(0, 3) == "200" && (status.size() == 3 || status[3] == ' ')) {
    // Bytes read past the head belong to the tunnel but would be lost with buf, so the dial fails
    // instead.
    if (buf.size() > headLen) co_return failed(Error::New("server sent data left in receive buffer"));
    conn.SetDeadline(net::AnyStream::NoDeadline());
    log::NOVUTrace(3, "connection established to '%s' through http connect proxy %s", address, String());
    co_return conn;
  }
  co_return failed(Errorf("connect failed with status %s", status));
}

Result<std::shared_ptr<Dialer>> createConnectDialer(std::string_view url, std::shared_ptr<Dialer> forward, bool tls) {
  if (url.empty()) return Error::New("missing http connect proxy url");
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("missing http connect proxy url");
  std::string scheme(u->scheme());
  // The scheme must match the kind requested: http for a plain proxy, https for TLS to the proxy.
  if (!tls && scheme != "http") return Errorf("http connect proxy url contains unexpected scheme %s", scheme);
  if (tls && scheme != "https") return Errorf("https connect proxy url contains unexpected scheme %s", scheme);
  std::string hostPart(u->encoded_host_and_port());
  if (hostPart.empty() || u->encoded_host().empty()) return Error::New("http connect proxy url contains no host");
  auto hp = hostport::Parse(hostPart);
  if (hp.port.empty()) return Error::New("http connect proxy url contains no port");
  std::string auth;
  if (u->has_userinfo()) {
    // User and password come decoded from the URL parser. They are re-escaped, joined by ':' and
    // Base64-encoded for the Basic header.
    std::string info = EscapeUserinfo(u->user());
    if (u->has_password()) info += ":" + EscapeUserinfo(u->password());
    auth = Base64Encode(info);
  }
  return std::shared_ptr<Dialer>(std::make_shared<httpConnectDialer>(std::move(forward), hostport::Join(hp.host, hp.port), auth, tls));
}

Result<std::shared_ptr<Dialer>> createHttpConnectDialer(std::string_view url, std::shared_ptr<Dialer> forward) {
  return createConnectDialer(url, std::move(forward), false);
}

Result<std::shared_ptr<Dialer>> createHttpsConnectDialer(std::string_view url, std::shared_ptr<Dialer> forward) {
  return createConnectDialer(url, std::move(forward), true);
}

// A proxy URL as error texts may show it: a password in it becomes "xxxxx", even
// when the rest of the text does not parse.
std::string redactedURLText(std::string_view url) {
  std::string out(url);
  auto scheme = out.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  auto colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  return out.replace(colon + 1, at - colon - 1, "xxxxx");
}

Result<std::shared_ptr<Dialer>> proxyFromURL(std::string_view url, std::shared_ptr<Dialer> forward) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("parse %q: %s", redactedURLText(url), u.error().message());
  std::string scheme(u->scheme());
  if (scheme == "socks5" || scheme == "socks5h") {
    std::string host = std::string(u->encoded_host());
    // socks5 and socks5h both use the same dialer, which passes names to the proxy unresolved
    // either way. 1080 is the port when none is given.
    std::string port = u->has_port() ? std::string(u->port()) : "1080";
    std::string user, pass;
    if (u->has_userinfo()) {
      user = u->user();
      pass = u->password();
    }
    return std::shared_ptr<Dialer>(std::make_shared<socks5Dialer>(hostport::Join(StripBrackets(host), port), user, pass, std::move(forward)));
  }
  if (scheme == "http") return createHttpConnectDialer(url, std::move(forward));
  if (scheme == "https") return createHttpsConnectDialer(url, std::move(forward));
  return Errorf("proxy: unknown scheme: %s", scheme);
}

perHostDialer::perHostDialer(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass, std::string_view noProxy)
    : def_(std::move(def)), bypass_(std::move(bypass)) {
  for (std::string_view piece : SplitAll(noProxy, ',')) {
    std::string_view e = TrimSpace(piece);
    if (e.empty()) continue;
    // Entries containing '/' are CIDR ranges. One that does not parse is dropped rather than kept
    // as a host name.
    if (e.find('/') != std::string_view::npos) {
      if (auto n = hostport::ParseCIDR(e)) nets_.push_back(*n);
      continue;
    }
    if (auto ip = hostport::ParseIP(e)) {
      ips_.push_back(*ip);
      continue;
    }
    // "*.example.test" is stored as ".example.test". A trailing dot is removed, so "example.test."
    // and "example.test" match alike.
    if (e.substr(0, 2) == "*.") {
      std::string z(e.substr(1));
      if (!z.empty() && z.back() == '.') z.pop_back();
      zones_.push_back(z);
      continue;
    }
    std::string h(e);
    if (!h.empty() && h.back() == '.') h.pop_back();
    hosts_.push_back(h);
  }
}

bool perHostDialer::Bypasses(std::string_view hostIn) const {
  std::string host = StripBrackets(hostIn);
  // An IP target is tested only against ranges and addresses, never against name entries.
  if (auto ip = hostport::ParseIP(host)) {
    for (const auto& n : nets_)
      if (n.Contains(*ip)) return true;
    for (const auto& a : ips_)
      if (a == *ip) return true;
    return false;
  }
  // For the zone ".example.test", "a.example.test" matches by suffix, but "badexample.test" does
  // not, because the leading dot must match too.
  for (const auto& z : zones_) {
    // ".example.test" covers example.test itself and every name below it.
    if (host.size() >= z.size() && host.compare(host.size() - z.size(), z.size(), z) == 0) return true;
    if (host == z.substr(1)) return true;
  }
  for (const auto& h : hosts_)
    if (host == h) return true;
  return false;
}

net::awaitable<Result<net::AnyStream>> perHostDialer::DialContext(const bump::Context& ctx, std::string network,
                                                                  std::string address) {
  auto hp = hostport::Parse(address);
  if (Bypasses(hp.host)) co_return co_await bypass_->DialContext(ctx, std::move(network), std::move(address));
  co_return co_await def_->DialContext(ctx, std::move(network), std::move(address));
}

net::awaitable<Result<net::AnyStream>> sessionDialer::DialSessionContext(const bump::Context& ctx,
                                                                         std::string sessionID, std::string network,
                                                                         std::string address) {
  if (serverParams->Cache->GetServiceID(sessionID).empty()) co_return Errorf("Unknown session '%s'", sessionID);
  std::string route = serverParams->Cache->GetExtenderRoute(sessionID);
  if (!route.empty()) {
    auto client = serverParams->getClient();
    if (!client) co_return Error::New("No ICAP client available for extender connection");
    // With an extender route, the ICAP client dials route + "/" + address within the time left on
    // the context.
    co_return co_await client->DialContext(network, route + "/" + address, Remaining(ctx));
  }
  co_return co_await proxyDialer->DialContext(ctx, std::move(network), std::move(address));
}

Result<std::shared_ptr<bump::SessionDialer>> newSessionDialer(std::shared_ptr<IcapServerParams> params,
                                                              std::string proxyURL, std::string noProxy) {
  auto direct = std::make_shared<directDialer>();
  std::shared_ptr<Dialer> chosen = direct;
  if (!proxyURL.empty()) {
    auto u = boost::urls::parse_uri(proxyURL);
    if (!u)
      return Errorf("failed to parse proxy_url: %w",
                    Errorf("parse %q: %s", redactedURLText(proxyURL), u.error().message()));
    auto up = proxyFromURL(proxyURL, direct);
    if (!up) return Errorf("failed to initialize proxy dialer: %w", up.err);
    chosen = std::make_shared<perHostDialer>(*up, direct, noProxy);
  } else {
    // Without proxy_url, the environment is consulted. An unparsable ALL_PROXY is ignored, leaving
    // the dial direct, and the noProxy argument is not used.
    std::string all = Env("ALL_PROXY", "all_proxy");
    if (!all.empty()) {
      if (auto up = proxyFromURL(all, direct)) {
        std::string np = Env("NO_PROXY", "no_proxy");
        // With NO_PROXY empty, every target goes through the proxy, so the per-host wrapper is
        // skipped.
        chosen = np.empty() ? *up : std::make_shared<perHostDialer>(*up, direct, np);
      }
    }
  }
  return std::shared_ptr<bump::SessionDialer>(std::make_shared<sessionDialer>(std::move(params), chosen));
}

}  // namespace wp::policy
