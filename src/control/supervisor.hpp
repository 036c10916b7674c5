#pragma once
// Keeps the control connections of one backend service alive: one connection in
// single-instance mode, one per backend instance in HA mode, each restarted with an
// exponential back-off and given up after its eleventh failure in a row. Also the
// process-wide registry of HA instances and the periodic status reports.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/client_params.hpp"
#include "net/runtime.hpp"
#include "net/stream.hpp"

namespace wp::control {

using SupervisorClock = std::chrono::steady_clock;

class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  // Given up for good: closes a live connection.
  virtual void Fail() = 0;
  virtual std::optional<HttpCookie> GetSessionCookie() = 0;
  // Connects and serves until the connection ends. No error: a session was
  // established (and has ended); an error: connecting failed.
  virtual net::awaitable<Error> Run() = 0;
  virtual void SetSessionCookie(std::optional<HttpCookie> cookie) = 0;
  virtual net::awaitable<void> StatusUpdate(std::string status) = 0;
};

class ClientConnectionFactory {
 public:
  virtual ~ClientConnectionFactory() = default;
  virtual std::shared_ptr<ClientConnection> NewClientConnection(std::string service_identifier,
                                                                std::optional<HttpCookie> cookie) = 0;
};

using HAInstances = std::map<std::string, std::optional<HttpCookie>>;

// The HA resolver as the supervisor sees it.
class HAInstanceResolver {
 public:
  virtual ~HAInstanceResolver() = default;
  virtual net::awaitable<Result<HAInstances>> ResolveHAInstances() = 0;
  virtual net::awaitable<Result<std::optional<HttpCookie>>> VerifyHAInstance(std::string app_id,
                                                                             std::optional<HttpCookie> cookie) = 0;
  // True for the error that says the cookie now reaches another instance.
  virtual bool IsAppIdMismatch(const Error& err) const = 0;
};

// Time scale and process exits, replaceable so that tests run in milliseconds and
// survive the fatal paths.
struct SupervisorOptions {
  SupervisorClock::duration BackoffUnit = std::chrono::seconds(1);  // one "second" of back-off
  SupervisorClock::duration IdleWait = std::chrono::hours(1);
  SupervisorClock::duration SingleModeResolveInterval = std::chrono::hours(1);
  SupervisorClock::duration MismatchResolveDelay = std::chrono::seconds(5);
  // Logs at fatal level and ends the process; a test's replacement makes the supervisor return.
  std::function<void(const std::string&)> Fatal;
};

struct ClientConnectParameters {
  std::shared_ptr<HAInstanceResolver> Resolver;  // none: single-instance mode
  SupervisorClock::duration CookieRefreshInterval = std::chrono::seconds(300);
  std::shared_ptr<ClientConnectionFactory> Factory;
  std::string Protocol;
  SupervisorOptions Options;
};

// Starts one supervisor task per element and returns at once.
void Connect(std::vector<ClientConnectParameters> params, net::Executor ex = net::Runtime::Global().executor());

// One supervisor; returns only when a replaced Fatal was called.
net::awaitable<void> clientConnectionHandler(ClientConnectParameters params);

// --- HA instance registry -----------------------------------------------------------

struct ClientInfo {
  std::string Protocol;
  std::string CookieValue;  // name=value, empty without cookie
  std::string ServiceIdentifier;
  std::shared_ptr<ClientConnection> Conn;
};

void StoreAppId(const std::string& service_identifier, std::shared_ptr<ClientConnection> conn,
                const std::string& protocol, const std::optional<HttpCookie>& cookie);
void DeleteAppId(const std::string& service_identifier);
// "0", or "%d [%s]" with the count and the cookies joined by ",", "No cookie" for none.
std::string FormatAppIds(const std::string& protocol);

// Sends an empty status report for every registered HA instance at the interval of
// status_reporting_interval_sec (30; 0 or less: off). `unit` scales a second for tests.
net::awaitable<void> startStatusReporting(SupervisorClock::duration unit = std::chrono::seconds(1));

}  // namespace wp::control
