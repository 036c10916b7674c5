/*
 * Runs one control-client connection cycle. Run gets a signing request when none is pending,
 * connects and registers through connectToServer, and writes the certificate from the registration
 * reply. It then either exits after a register-only run, or registers the client with the
 * registry, sends a start report and waits in the receive loop. The live client, the pending
 * request and the cookie share one mutex, and each call into the client is made after that mutex
 * is released.
 */
#include "control/client_conn.hpp"

#include <cstdlib>
#include <ctime>

#include "log/log.hpp"

namespace wp::control {

namespace {

// RFC 3339 local time with seconds and zone offset ("Z" for UTC).
std::string Rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC. For example, -19800 gives sign '-', 19800/3600 = 5 hours and
  // (19800%3600)/60 = 30 minutes, so the zone is "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[48];
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

}  // namespace

net::awaitable<Result<std::shared_ptr<Client>>> connectToServer(ClientParameters params) {
  log::Infof("Connecting to Corvel %s at %s", params.Protocol, params.BaseURL);
  // Copied first because params is moved into NewClient, and both values are still needed for the
  // log lines.
  const std::string protocol = params.Protocol, url = params.BaseURL;
  auto c = co_await Client::NewClient(std::move(params));
  if (!c.ok()) {
    log::Errorf("Failed to connect to Corvel %s: %v", protocol, c.err);
    co_return c;
  }
  log::Infof("Connected to %s", url);
  co_return c;
}

clientConn::clientConn(std::string service_identifier, std::optional<HttpCookie> cookie, ClientParameters params,
                       std::shared_ptr<ClientRegistry> server_params, bool register_only, EnrolmentHooks hooks)
    : serviceIdentifier_(std::move(service_identifier)),
      cookie_(std::move(cookie)),
      clientParams_(std::move(params)),
      serverParams_(std::move(server_params)),
      registerOnly_(register_only),
      hooks_(std::move(hooks)) {}

void clientConn::fatal(const std::string& text) {
  if (hooks_.Fatal)
    hooks_.Fatal(text);
  else
    log::Fatalf("%s", text);
}

void clientConn::SetSessionCookie(std::optional<HttpCookie> cookie) {
  std::lock_guard l(m_);
  // Only name and value are kept, and a live client gets the same cookie at once.
  cookie_ = cookie ? std::optional<HttpCookie>(HttpCookie{cookie->Name, cookie->Value}) : std::nullopt;
  if (client_) client_->SetSessionCookie(cookie_);
}

std::optional<HttpCookie> clientConn::GetSessionCookie() {
  std::lock_guard l(m_);
  // The live client may have taken a new cookie from its handshake, so its value replaces the
  // stored one.
  if (client_) cookie_ = client_->GetSessionCookie();
  return cookie_;
}

net::awaitable<void> clientConn::StatusUpdate(std::string status) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard l(m_);
    // Taken under the lock and used after it, so the mutex is not held across the suspension.
    // Without a client the report is dropped.
    c = client_;
  }
  if (c) co_await c->StatusUpdate(std::move(status));
}

void clientConn::Fail() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard l(m_);
    // A pending signing request means enrolment has not finished, which goes to fatal instead of
    // closing the client.
    if (!csr_.empty()) {
      fatal("Certificate request failed terminally");
      return;
    }
    c = client_;
  }
  // On the client's own executor: its connection must not outlive the context it was made on.
  if (c) net::Spawn(c->executor(), [c]() -> net::awaitable<void> { co_await c->Close(); });
}

net::awaitable<Error> clientConn::Run() {
  bool ask = false;
  {
    std::lock_guard l(m_);
    // A request kept from an earlier failed attempt is reused, so the hook is asked only when none
    // is held.
    ask = csr_.empty();
  }
  // Asked without the lock: this may wait for another connection's enrolment.
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  std::string csr;
  if (ask && hooks_.GetCSR) csr = co_await hooks_.GetCSR();
  ClientParameters params;
  {
    std::lock_guard l(m_);
    if (ask) csr_ = csr;
    params = clientParams_;
    params.ServiceIdentifier = serviceIdentifier_;
    params.Cookie = cookie_;
    params.CSR = csr_;
  }
  auto connected = co_await connectToServer(std::move(params));
  if (!connected.ok()) co_return connected.err;
  auto client = connected.value;
  std::string failure;
  {
    std::lock_guard l(m_);
    client_ = client;
    if (!csr_.empty()) {
      auto [cert, ca] = client->GetICAPIMCertificate();
      if (cert.empty()) failure = "No certificate for client";
      else if (ca.empty()) failure = "No CA for client";
      else {
        log::Infof("Received tls certificate");
        if (hooks_.WriteCertificate) hooks_.WriteCertificate(cert, ca);
        // Cleared only once the certificate is handed on, so a later Fail closes the client
        // instead of calling fatal, and a later Run asks the hook again.
        csr_.clear();
      }
    }
  }
  if (!failure.empty()) {
    // Ends the process; a replaced hook returns, and this connection is dropped.
    fatal(failure);
    {
      std::lock_guard l(m_);
      // Reset before Close so that StatusUpdate and Fail calls made meanwhile no longer reach the
      // closing client.
      client_.reset();
    }
    co_await client->Close();
    co_return Error::New(failure);
  }
  if (registerOnly_) {
    if (!hooks_.ExitRegistered) std::exit(0);
    // A replaced exit returns: the registration was all this connection was for.
    hooks_.ExitRegistered();
    {
      std::lock_guard l(m_);
      client_.reset();
    }
    co_await client->Close();
    co_return Error{};
  }
  if (serverParams_) serverParams_->addClient(client);
  co_await client->StatusUpdate(Sprintf("Web-Proxy started at %s", Rfc3339Now()));
  co_await client->Run();
  log::Infof("Disconnected from Corvel %s", clientParams_.Protocol);
  if (serverParams_) serverParams_->removeClient(client);
  {
    std::lock_guard l(m_);
    // Kept so that the next Run registers with the same cookie, and so reaches the same backend
    // instance.
    cookie_ = client->GetSessionCookie();
    client_.reset();
  }
  co_return Error{};
}

}  // namespace wp::control
