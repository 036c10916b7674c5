// Load generator for the benchmark rig: drives an HTTPS origin directly, through a reverse
// proxy, or through an intercepting HTTP proxy (CONNECT, then TLS inside the tunnel), and
// prints one line of key=value figures (or JSON) for a script to parse.
//
//   wp_loadgen --mode keepalive --target https://127.0.0.1:8443/1k --proxy 127.0.0.1:18080
//              --ca issuing-ca.pem --ua "bench Session=s1 Role=user" -c 50 -d 8
//
// Modes:
//   keepalive  requests over N persistent connections (req/s, p50/p99; --rate for a fixed rate)
//   tunnels    a new connection (and tunnel) per request, N at a time (tunnels/s)
//   bulk       like keepalive, reporting MB/s (point --target at a large object)
//   login      keep-alive POSTs of a form body (--body)
//   idle       open K connections with one request each, print "ready ...", hold them until
//              stdin closes or SIGTERM/SIGINT/SIGUSR1 arrives, then check them and exit
//
// Only loopback addresses are accepted. The server certificate is verified against --ca and
// the target's host name (or --servername); failures are counted and reported.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Tls = beast::ssl_stream<beast::tcp_stream>;

struct Options {
  std::string mode = "keepalive";
  std::string target;        // https://host:port/path
  std::string proxy;         // host:port of an HTTP proxy; empty: connect to the target
  std::string ca_file;
  std::string server_name;   // name to verify; default: the target's host
  std::string user_agent = "wp-loadgen/1";
  std::string body;          // login: form body
  std::string method;        // default GET, login POST
  int connections = 10;
  double duration = 5;       // seconds
  double rate = 0;           // total requests per second; 0: as fast as possible
  long max_requests = 0;     // 0: no bound
  int idle_count = 1000;
  double timeout = 10;       // seconds per operation
  bool reuse = true;         // keep the connection (tunnel) open between requests
  bool resume = false;       // offer the last TLS session, as a browser's session cache does
  bool json = false;
  std::string label;         // copied to the output
};

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string path;
  std::string authority;  // host:port as it goes into CONNECT and Host
};

// Failures by kind; the first message of each kind goes to stderr for diagnosis.
struct Stats {
  std::uint64_t ok = 0;
  std::uint64_t opened = 0;  // connections (tunnels) whose handshake completed
  std::uint64_t resumed = 0; // of those, handshakes that resumed a session
  std::uint64_t bytes = 0;   // response body bytes
  std::map<std::string, std::uint64_t> failures;
  std::map<std::string, std::string> first_message;
  std::vector<double> latency_us;

  void Fail(const std::string& kind, const std::string& message) {
    if (failures[kind]++ == 0) first_message[kind] = message;
  }
  std::uint64_t Failed() const {
    std::uint64_t n = 0;
    for (auto& [k, v] : failures) n += v;
    return n;
  }
};

[[noreturn]] void Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "wp_loadgen: " << why << "\n";
  std::cerr << "usage: wp_loadgen --mode keepalive|tunnels|bulk|login|idle --target https://HOST:PORT/PATH\n"
               "         [--proxy HOST:PORT] [--ca FILE] [--servername NAME] [--ua TEXT] [-c N] [-d SECONDS]\n"
               "         [--rate R] [--requests M] [--idle K] [--body TEXT] [--method M] [--timeout S]\n"
               "         [--no-reuse] [--resume] [--json] [--label TEXT]\n";
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--mode") o.mode = value();
    else if (a == "--target") o.target = value();
    else if (a == "--proxy") o.proxy = value();
    else if (a == "--ca") o.ca_file = value();
    else if (a == "--servername") o.server_name = value();
    else if (a == "--ua") o.user_agent = value();
    else if (a == "--body") o.body = value();
    else if (a == "--method") o.method = value();
    else if (a == "-c" || a == "--connections") o.connections = std::stoi(value());
    else if (a == "-d" || a == "--duration") o.duration = std::stod(value());
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--requests") o.max_requests = std::stol(value());
    else if (a == "--idle") o.idle_count = std::stoi(value());
    else if (a == "--timeout") o.timeout = std::stod(value());
    else if (a == "--no-reuse") o.reuse = false;
    else if (a == "--resume") o.resume = true;
    else if (a == "--json") o.json = true;
    else if (a == "--label") o.label = value();
    else if (a == "-h" || a == "--help") Usage("");
    else Usage("unknown option " + a);
  }
  static const char* modes[] = {"keepalive", "tunnels", "bulk", "login", "idle"};
  if (std::find(std::begin(modes), std::end(modes), o.mode) == std::end(modes)) Usage("unknown mode " + o.mode);
  if (o.target.empty()) Usage("--target is required");
  if (o.connections < 1 || o.duration <= 0 || o.timeout <= 0 || o.rate < 0) Usage("bad numbers");
  if (o.mode == "tunnels") o.reuse = false;
  if (o.method.empty()) o.method = o.mode == "login" ? "POST" : "GET";
  return o;
}

Target ParseTarget(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || u->scheme() != "https") Usage("--target must be an https URL");
  Target t;
  t.host = std::string(u->host());
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->has_port() ? std::string(u->port()) : "443";
  t.path = std::string(u->encoded_resource());
  if (t.path.empty()) t.path = "/";
  bool v6 = t.host.find(':') != std::string::npos;
  t.authority = (v6 ? "[" + t.host + "]" : t.host) + ":" + t.port;
  return t;
}

std::pair<std::string, std::string> SplitHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) Usage("expected HOST:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, text.substr(colon + 1)};
}

// Resolves and refuses anything but loopback.
tcp::endpoint LoopbackEndpoint(asio::io_context& io, const std::string& host, const std::string& port) {
  tcp::resolver r(io);
  boost::system::error_code ec;
  auto results = r.resolve(host, port, ec);
  if (ec) Usage("cannot resolve " + host + ": " + ec.message());
  for (auto& e : results)
    if (e.endpoint().address().is_loopback()) return e.endpoint();
  Usage(host + " is not a loopback address");
}

class Generator {
 public:
  Generator(asio::io_context& io, Options o)
      : io_(io), o_(std::move(o)), target_(ParseTarget(o_.target)), tls_(ssl::context::tls_client) {
    if (o_.server_name.empty()) o_.server_name = target_.host;
    if (o_.proxy.empty()) {
      endpoint_ = LoopbackEndpoint(io_, target_.host, target_.port);
    } else {
      auto [h, p] = SplitHostPort(o_.proxy);
      endpoint_ = LoopbackEndpoint(io_, h, p);
    }
    tls_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    if (!o_.ca_file.empty()) tls_.load_verify_file(o_.ca_file, ec);
    else tls_.set_default_verify_paths(ec);
    if (ec) Usage("cannot load CA file: " + ec.message());
    std::ostringstream req;
    req << o_.method << " " << target_.path << " HTTP/1.1\r\nHost: " << target_.authority
        << "\r\nUser-Agent: " << o_.user_agent << "\r\nAccept: */*\r\n";
    if (o_.method == "POST" || !o_.body.empty())
      req << "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " << o_.body.size() << "\r\n";
    req << "\r\n" << o_.body;
    request_ = req.str();
    connect_request_ = "CONNECT " + target_.authority + " HTTP/1.1\r\nHost: " + target_.authority +
                       "\r\nUser-Agent: " + o_.user_agent + "\r\n\r\n";
  }

  const Options& options() const { return o_; }
  Stats& stats() { return stats_; }

  // Connects, tunnels through the proxy when there is one, and completes a verified TLS
  // handshake. On failure the kind is recorded and nullptr returned.
  asio::awaitable<std::unique_ptr<Tls>> Open() {
    beast::tcp_stream tcp(co_await asio::this_coro::executor);
    tcp.expires_after(Timeout());
    auto [ec] = co_await tcp.async_connect(endpoint_, use_nothrow);
    if (ec) {
      stats_.Fail("connect", ec.message());
      co_return nullptr;
    }
    tcp.socket().set_option(tcp::no_delay(true), ec);
    if (!o_.proxy.empty()) {
      tcp.expires_after(Timeout());
      auto [wec, wn] = co_await asio::async_write(tcp, asio::buffer(connect_request_), use_nothrow);
      if (wec) {
        stats_.Fail("proxy", "CONNECT write: " + wec.message());
        co_return nullptr;
      }
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> p;
      p.skip(true);  // a CONNECT answer has no body
      auto [rec, rn] = co_await http::async_read_header(tcp, buf, p, use_nothrow);
      if (rec) {
        stats_.Fail("proxy", "CONNECT answer: " + rec.message());
        co_return nullptr;
      }
      if (p.get().result_int() != 200) {
        stats_.Fail("proxy", "CONNECT status " + std::to_string(p.get().result_int()));
        co_return nullptr;
      }
      if (buf.size() != 0) {  // the server has not spoken yet: bytes here are the proxy's fault
        stats_.Fail("proxy", "bytes after the CONNECT answer");
        co_return nullptr;
      }
    }
    auto s = std::make_unique<Tls>(std::move(tcp), tls_);
    SSL* h = s->native_handle();
    boost::system::error_code aec;
    asio::ip::make_address(o_.server_name, aec);
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    if (!aec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, o_.server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(h, o_.server_name.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, o_.server_name.c_str(), 0);
    }
    if (o_.resume && session_) SSL_set_session(h, session_.get());
    beast::get_lowest_layer(*s).expires_after(Timeout());
    auto [hec] = co_await s->async_handshake(ssl::stream_base::client, use_nothrow);
    if (hec) {
      long v = SSL_get_verify_result(h);
      if (v != X509_V_OK) stats_.Fail("verify", X509_verify_cert_error_string(v));
      else stats_.Fail("tls", hec.message());
      co_return nullptr;
    }
    ++stats_.opened;
    if (SSL_session_reused(h)) ++stats_.resumed;
    co_return s;
  }

  // One request and its whole response. Returns false when the connection is not usable any
  // more (failure or the server's close).
  asio::awaitable<bool> Request(Tls& s, beast::flat_buffer& buf, Clock::time_point started) {
    beast::get_lowest_layer(s).expires_after(Timeout());
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request_), use_nothrow);
    if (wec) {
      stats_.Fail("io", "request write: " + wec.message());
      co_return false;
    }
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    if (o_.method == "HEAD") p.skip(true);
    auto [hec, hn] = co_await http::async_read_header(s, buf, p, use_nothrow);
    if (hec) {
      stats_.Fail("io", "response head: " + hec.message());
      co_return false;
    }
    std::uint64_t got = 0;
    while (!p.is_done()) {
      p.get().body().data = scratch_;
      p.get().body().size = sizeof scratch_;
      beast::get_lowest_layer(s).expires_after(Timeout());
      auto [bec, bn] = co_await http::async_read(s, buf, p, use_nothrow);
      got += sizeof scratch_ - p.get().body().size;
      if (bec == http::error::need_buffer) continue;
      if (bec) {
        stats_.Fail("io", "response body: " + bec.message());
        co_return false;
      }
    }
    int status = p.get().result_int();
    if (status < 200 || status > 299) {
      stats_.Fail("http", "status " + std::to_string(status));
      co_return p.keep_alive();
    }
    stats_.bytes += got;
    ++stats_.ok;
    stats_.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    co_return p.keep_alive();
  }

  // Reserves one request against --requests; false when the bound is reached.
  bool Take() {
    if (o_.max_requests <= 0) return true;
    if (issued_ >= o_.max_requests) return false;
    ++issued_;
    return true;
  }

  asio::awaitable<void> Worker(int index, Clock::time_point start, Clock::time_point end) {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    std::unique_ptr<Tls> conn;
    beast::flat_buffer buf;
    Clock::duration interval{};
    Clock::time_point next = start;
    if (o_.rate > 0) {
      interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.connections / o_.rate));
      next = start + interval * index / o_.connections;  // spread the workers over one interval
    }
    while (Clock::now() < end && Take()) {
      Clock::time_point started = Clock::now();
      if (o_.rate > 0) {
        if (next > started) {
          pace.expires_at(next);
          co_await pace.async_wait(use_nothrow);
          if (Clock::now() >= end) break;
        }
        started = next;  // latency from the scheduled time: a slow server cannot hide its queue
        next += interval;
      }
      if (!conn) {
        buf.clear();
        conn = co_await Open();
        if (!conn) {
          pace.expires_after(10ms);  // do not spin on a refusing peer
          co_await pace.async_wait(use_nothrow);
          continue;
        }
      }
      bool keep = co_await Request(*conn, buf, started);
      // Kept after a response: TLS 1.3 tickets arrive after the handshake.
      if (o_.resume && !SSL_session_reused(conn->native_handle())) {
        if (SSL_SESSION* sess = SSL_get1_session(conn->native_handle()); sess && SSL_SESSION_is_resumable(sess))
          session_.reset(sess, SSL_SESSION_free);
        else if (sess)
          SSL_SESSION_free(sess);
      }
      if (!keep || !o_.reuse) {
        Close(*conn);
        conn.reset();
      }
    }
    if (conn) Close(*conn);
  }

  static void Close(Tls& s) {
    // Counted as a clean end: OpenSSL otherwise marks the session unresumable when the
    // stream goes, as it would after a failure.
    SSL_set_shutdown(s.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    boost::system::error_code ec;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s).close();
  }

  // Idle mode: open the connections with at most --connections handshakes at once.
  asio::awaitable<void> IdleOpener(std::vector<std::unique_ptr<Tls>>& held, std::vector<beast::flat_buffer>& bufs) {
    while (next_idle_ < o_.idle_count) {
      int i = next_idle_++;
      auto c = co_await Open();
      if (!c) continue;
      if (co_await Request(*c, bufs[static_cast<std::size_t>(i)], Clock::now()))
        held[static_cast<std::size_t>(i)] = std::move(c);
      else
        Close(*c);
    }
  }

 private:
  Clock::duration Timeout() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.timeout));
  }

  asio::io_context& io_;
  Options o_;
  Target target_;
  ssl::context tls_;
  tcp::endpoint endpoint_;
  std::string request_, connect_request_;
  Stats stats_;
  long issued_ = 0;
  int next_idle_ = 0;
  std::shared_ptr<SSL_SESSION> session_;
  char scratch_[64 * 1024];
};

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::string Fixed(double v, int digits = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

void Print(const Options& o, Stats& st, double elapsed, std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> kv;
  kv.emplace_back("mode", o.mode);
  if (!o.label.empty()) kv.emplace_back("label", o.label);
  kv.emplace_back("via", o.proxy.empty() ? "direct" : "proxy");
  kv.emplace_back("conns", std::to_string(o.connections));
  kv.emplace_back("elapsed_s", Fixed(elapsed, 3));
  kv.emplace_back("requests", std::to_string(st.ok));
  kv.emplace_back("opened", std::to_string(st.opened));
  kv.emplace_back("resumed", std::to_string(st.resumed));
  kv.emplace_back("failures", std::to_string(st.Failed()));
  for (const char* k : {"connect", "proxy", "tls", "verify", "io", "http"})
    kv.emplace_back(std::string("fail_") + k, std::to_string(st.failures.count(k) ? st.failures.at(k) : 0));
  if (o.mode != "idle") {
    kv.emplace_back("rps", Fixed(static_cast<double>(st.ok) / elapsed));
    kv.emplace_back("tunnels_per_s", Fixed(static_cast<double>(st.opened) / elapsed));
    kv.emplace_back("mb_per_s", Fixed(static_cast<double>(st.bytes) / elapsed / 1e6, 3));
    kv.emplace_back("bytes", std::to_string(st.bytes));
    kv.emplace_back("p50_ms", Fixed(Percentile(st.latency_us, 0.50) / 1000, 3));
    kv.emplace_back("p99_ms", Fixed(Percentile(st.latency_us, 0.99) / 1000, 3));
    if (o.rate > 0) kv.emplace_back("rate", Fixed(o.rate, 0));
  }
  for (auto& e : extra) kv.push_back(std::move(e));
  for (auto& [k, m] : st.first_message) std::cerr << "wp_loadgen: first " << k << " failure: " << m << "\n";
  std::string line;
  if (o.json) {
    line = "{";
    for (std::size_t i = 0; i < kv.size(); ++i) {
      bool num = !kv[i].second.empty() && kv[i].second.find_first_not_of("0123456789.") == std::string::npos;
      line += (i ? ",\"" : "\"") + kv[i].first + "\":" + (num ? kv[i].second : "\"" + kv[i].second + "\"");
    }
    line += "}";
  } else {
    for (std::size_t i = 0; i < kv.size(); ++i) {
      std::string v = kv[i].second;
      std::replace(v.begin(), v.end(), ' ', '_');
      line += (i ? " " : "") + kv[i].first + "=" + v;
    }
  }
  std::cout << line << std::endl;
}

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

int RunLoad(asio::io_context& io, Generator& g) {
  const Options& o = g.options();
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  for (int i = 0; i < o.connections; ++i) asio::co_spawn(io, g.Worker(i, start, end), asio::detached);
  io.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Print(o, g.stats(), elapsed, {});
  return g.stats().ok > 0 ? 0 : 1;
}

asio::awaitable<void> CheckHeld(Generator& g, std::vector<std::unique_ptr<Tls>>& held,
                                std::vector<beast::flat_buffer>& bufs, std::size_t& alive) {
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]) continue;
    bool ok = co_await g.Request(*held[i], bufs[i], Clock::now());
    if (ok) ++alive;
    Generator::Close(*held[i]);
  }
}

int RunIdle(asio::io_context& io, Generator& g) {
  const Options& o = g.options();
  auto n = static_cast<std::size_t>(o.idle_count);
  std::vector<std::unique_ptr<Tls>> held(n);
  std::vector<beast::flat_buffer> bufs(n);
  auto start = Clock::now();
  for (int i = 0; i < o.connections; ++i) asio::co_spawn(io, g.IdleOpener(held, bufs), asio::detached);
  io.run();
  io.restart();
  double open_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t ready = static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](auto& p) { return !!p; }));
  std::cout << "ready held=" << ready << " failures=" << g.stats().Failed() << std::endl;

  // Hold until stdin closes (or a line arrives) or a signal; the reading thread never runs
  // asio handlers, it only posts the wake-up.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGUSR1);
  auto guard = asio::make_work_guard(io);
  std::atomic<bool> woken{false};
  auto wake = [&] {
    if (!woken.exchange(true)) {
      signals.cancel();
      guard.reset();
    }
  };
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) wake();
  });
  std::thread reader([&] {
    std::string line;
    std::getline(std::cin, line);
    asio::post(io, wake);
  });
  reader.detach();
  io.run();
  io.restart();

  // Are the held connections still served? One more request on each.
  std::size_t alive = 0;
  asio::co_spawn(io, CheckHeld(g, held, bufs, alive), asio::detached);
  io.run();
  Print(o, g.stats(), open_s,
        {{"held", std::to_string(ready)}, {"still_alive", std::to_string(alive)}, {"open_s", Fixed(open_s, 3)}});
  std::_Exit(ready == n ? 0 : 1);  // the stdin reader may still be blocked
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  RaiseFileLimit();
  asio::io_context io(1);
  auto g = std::make_unique<Generator>(io, o);
  return o.mode == "idle" ? RunIdle(io, *g) : RunLoad(io, *g);
}
