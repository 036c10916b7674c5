/*
 * Starts the intercepting proxy. It loads the CA certificate and key, builds a session dialer, and
 * builds the interception engine with two policy handlers and a User-Agent session resolver. It
 * then opens one TCP listener per distinct non-zero port and spawns a serving coroutine on each.
 * Every intercepted request reaches policyHandler::ServeHTTP, which runs it through the shared
 * IcapServerParams pipeline and then either forwards it or answers with the pipeline's status.
 * Timeouts come from settings, and ListenProxyPort returns as soon as the listeners are spawned,
 * not when they stop.
 */
#include "policy/proxy.hpp"

#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "bump/server.hpp"
#include "bump/x509util.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "net/runtime.hpp"
#include "policy/dialer.hpp"

namespace wp::policy {

namespace {

// Reads the whole file in binary mode; the error text pairs the path with the errno message left
// by the failed open.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct LoadedPair {
  bump::CertRef cert;
  bump::KeyRef key;
};

// Only the first certificate of the PEM chain is kept. It must match the private key, and an input
// with no PEM blocks fails here rather than yielding a null certificate.
Result<LoadedPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = ReadFile(certFile);
  if (!certPem) return certPem.err;
  auto keyPem = ReadFile(keyFile);
  if (!keyPem) return keyPem.err;
  auto chain = bump::ParseCertificatesPEM(*certPem);
  if (!chain) return chain.err;
  if (chain->empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  auto key = bump::ParsePrivateKeyPEM(*keyPem);
  if (!key) return key.err;
  if (X509_check_private_key(chain->front().get(), key->get()) != 1)
    return Error::New("tls: private key does not match public key");
  return LoadedPair{chain->front(), *key};
}

// A zero or negative setting falls back to def, so a timeout cannot be disabled this way; for
// example 0 or -5 with def 30 gives 30 seconds, and 45 gives 45.
std::chrono::seconds SecondsSetting(std::string_view key, std::int64_t def) {
  std::int64_t v = config::GetIntWithDefault(key, def);
  if (v <= 0) v = def;
  return std::chrono::seconds(v);
}

// A plain coroutine function rather than a capturing lambda: g++ 12 mishandles
// captures of coroutine lambdas handed to co_spawn.
net::awaitable<void> ServeListener(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                   std::shared_ptr<bump::SSLBumpHandler> engine) {
  // The acceptor and engine are taken as shared_ptr parameters, which are copied into the
  // coroutine frame, so both stay alive as long as the listener runs.
  co_await bump::Serve(*acceptor, engine, bump::ServerOptions{});
}

}  // namespace

// A missing header and an empty one both give an error. Otherwise the first word starting with
// "Session=" supplies the id.
Result<std::string> sessionResolver::ResolveSessionID(const bump::http::fields& header) {
  std::string ua;
  if (auto it = header.find(bump::http::field::user_agent); it != header.end()) ua = std::string(it->value());
  if (ua.empty()) {
    log::Debugf("No User-Agent header found");
    return Error::New("no User-Agent header found");
  }
  // Underscores count as word breaks. For example, "Mozilla/5.0 X_Session=42_Role=admin" splits
  // into "Mozilla/5.0", "X", "Session=42", "Role=admin" and yields "42"; by the same rule an id
  // containing an underscore is cut at it.
  std::replace(ua.begin(), ua.end(), '_', ' ');
  std::istringstream words(ua);
  std::string w;
  while (words >> w) {
    if (w.rfind("Session=", 0) == 0) return w.substr(8);
  }
  log::Debugf("No Session found in User-Agent header");
  return Error::New("no Session found in User-Agent header");
}

bump::awaitable<void> policyHandler::ServeHTTP(bump::ResponseWriter& w, std::shared_ptr<bump::Request> r) {
  // The request is forwarded unchanged only when the pipeline reports no error; any error ends in
  // a local answer with the pipeline's status.
  ProcessResult pr = co_await serverParams->processRequest(*r);
  if (!pr.err) {
    co_await bump::Forward(w, r);
    co_return;
  }
  log::Debugf(tunnel_ ? "Failed to process https request to %s: %d %v" : "Failed to process http request to %s: %d %v",
              std::string(r->url.buffer()), pr.status, pr.err);
  // A forbidden page is sent as HTML with an explicit Content-Length so the client knows where the
  // body ends.
  if (pr.forbidden) {
    std::string page = pr.forbidden->body();
    w.Header().set(bump::http::field::content_type, "text/html");
    w.Header().set(bump::http::field::content_length, std::to_string(page.size()));
    w.WriteHeader(pr.status);
    co_await w.Write(page);
    co_return;
  }
  // Without a page, only the status line and headers go out, with no body.
  w.WriteHeader(pr.status);
}

Error ListenProxyPort(std::shared_ptr<IcapServerParams> params, const std::vector<int>& ports,
                      const std::string& certFile, const std::string& keyFile, ListenOptions opts) {
  // The certificate and key are loaded before anything else, so a bad CA stops startup before any
  // port is opened.
  auto pair = LoadKeyPair(certFile, keyFile);
  if (!pair) return Errorf("failed to read ICAP IM certificate and key: %w", pair.err);

  auto dialer = newSessionDialer(params, config::GetString("proxy_url"), config::GetString("no_proxy"));
  if (!dialer) return dialer.err;

  auto httpsH = std::make_shared<policyHandler>(params, true);
  auto httpH = std::make_shared<policyHandler>(params, false);
  std::vector<std::string> domains = config::GetStringSlice("tls_insecure_verify_domains").value_or(std::vector<std::string>{});
  std::vector<std::string> subjects =
      config::GetStringSlice("tls_insecure_verify_cert_subjects").value_or(std::vector<std::string>{});

  // Both handlers share one pipeline and differ only in their log wording. The engine is given the
  // plain handler first and the TLS one second.
  auto engine = bump::NewHandler(pair->cert, pair->key, httpH, httpsH, std::make_shared<sessionResolver>(), *dialer,
                                 SecondsSetting("target_connect_timeout_sec", 30),
                                 SecondsSetting("forward_timeout_sec", 60), SecondsSetting("tls_idle_timeout_sec", 60),
                                 domains, subjects, opts.engine);
  if (!engine) return Errorf("failed to initialize ssl bump handler: %w", engine.err);

  auto& rt = net::Runtime::Global();
  std::set<int> seen;
  for (int port : ports) {
    // Zero and repeated ports are skipped. A negative port binds port 0, so the kernel picks a
    // free one, and because of the set several -1 entries still open only one listener.
    if (port == 0 || !seen.insert(port).second) continue;
    log::Debugf("Starting proxy listener at port %d", port);
    namespace asio = boost::asio;
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(rt.make_strand());
    boost::system::error_code ec;
    // With no address, the IPv6 wildcard is used; v6_only(false) below then lets that single
    // socket accept IPv4 connections as well.
    auto addr = opts.address.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::make_address(opts.address, ec);
    asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port < 0 ? 0 : port));
    acceptor->open(ep.protocol(), ec);
    // Falling back to the IPv4 wildcard happens only when no explicit address was requested.
    if (ec && opts.address.empty()) {  // no IPv6 on this host: all IPv4 addresses
      ec = {};
      ep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), ep.port());
      acceptor->open(ep.protocol(), ec);
    }
    if (!ec && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // A port that fails to open, bind or listen is dropped quietly: its acceptor is released and
    // no error reaches the caller.
    if (ec) continue;  // this port is not served; the others are
    // local_endpoint reports the port actually bound, which for port 0 is the one the kernel
    // chose.
    if (opts.bound) opts.bound->push_back(acceptor->local_endpoint().port());
    net::Spawn(acceptor->get_executor(), ServeListener(acceptor, *engine));
  }
  return {};
}

}  // namespace wp::policy
