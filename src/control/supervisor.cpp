/*
 * Runs one supervisor coroutine per backend service. It owns a map of client instances, runs each
 * connection on its own strand, and learns that a run has ended through the done channel. Each
 * instance keeps its error count and next-retry time under its own mutex. The supervisor sleeps
 * until the earliest retry, the next resolution or an instance ending, then runs a retry pass or a
 * resolution pass. A process-wide registry under g_registry_mu maps HA ids to their connections
 * for FormatAppIds and the status reports.
 */
#include "control/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <mutex>

#include "config/settings.hpp"
#include "control/timer.hpp"
#include "log/log.hpp"

namespace wp::control {

namespace asio = boost::asio;
using Clock = SupervisorClock;

namespace {

// An instance whose error count goes above this is given up; counts up to it still get a back-off
// delay.
constexpr std::uint64_t kMaxErrors = 10;

using DoneChannel = asio::experimental::concurrent_channel<void(net::error_code, std::string)>;

// Shared by the supervisor and the coroutine that runs the connection, so every field both of them
// touch is read and written under m.
struct clientInstance {
  std::mutex m;
  std::string serviceIdentifier;
  std::shared_ptr<ClientConnection> conn;
  bool running = false;
  std::uint64_t errorCount = 0;
  std::optional<Clock::time_point> nextRetry;
  Clock::duration unit;

  std::uint64_t getErrorCount() {
    std::lock_guard l(m);
    return errorCount;
  }
  // While the connection runs, no retry time is reported, so a running instance never lowers the
  // supervisor's wake-up time.
  std::optional<Clock::time_point> getNextRetry() {
    std::lock_guard l(m);
    if (running) return std::nullopt;
    return nextRetry;
  }
  void incErrorCount(std::uint64_t n) {
    std::lock_guard l(m);
    incErrorCountLocked(n);
  }
  // Delay is 2^errorCount back-off units capped at 60: count 3 gives 8, and count 6 and above give
  // 60. Past kMaxErrors the delay is 0, but the supervisor removes such an instance before it
  // retries.
  void incErrorCountLocked(std::uint64_t n) {
    errorCount += n;
    std::int64_t delay = 0;
    if (errorCount <= kMaxErrors) {
      delay = std::min<std::int64_t>(std::int64_t{1} << errorCount, 60);
      log::Infof("Waiting %d sec before reconnect attempt %d", delay, errorCount);
    }
    nextRetry = Clock::now() + delay * unit;
  }
  void resetErrorCountLocked() {
    errorCount = 0;
    nextRetry.reset();
  }
};

// Running is set before the spawn, so the instance is hidden from the retry pass at once. After a
// completed session the count is reset and then raised to 1, so the reconnect waits 2 units. A
// connect failure adds one to the run of failures.
void start(const std::shared_ptr<clientInstance>& inst, const std::shared_ptr<DoneChannel>& done,
           const net::Executor& ex) {
  {
    std::lock_guard l(inst->m);
    inst->running = true;
  }
  net::Spawn(net::NewStrand(ex), [inst, done]() -> net::awaitable<void> {
    Error err = co_await inst->conn->Run();
    {
      std::lock_guard l(inst->m);
      if (!err) inst->resetErrorCountLocked();
      inst->incErrorCountLocked(1);
      inst->running = false;
    }
    co_await done->async_send(net::error_code{}, inst->serviceIdentifier, net::use_nothrow);
  });
}

std::shared_ptr<clientInstance> newClientInstance(ClientConnectionFactory& factory, const std::string& id,
                                                  const std::optional<HttpCookie>& cookie, Clock::duration unit) {
  auto inst = std::make_shared<clientInstance>();
  inst->serviceIdentifier = id;
  inst->unit = unit;
  inst->conn = factory.NewClientConnection(id, cookie);
  log::Debugf("New client instance: appId '%s' cookie '%s'", id, cookie ? cookie->String() : std::string());
  return inst;
}

std::mutex g_registry_mu;
std::map<std::string, ClientInfo>* g_registry = nullptr;  // created on the first store

}  // namespace

// --- Registry ------------------------------------------------------------------------

void StoreAppId(const std::string& service_identifier, std::shared_ptr<ClientConnection> conn,
                const std::string& protocol, const std::optional<HttpCookie>& cookie) {
  std::lock_guard l(g_registry_mu);
  if (!g_registry) g_registry = new std::map<std::string, ClientInfo>();
  (*g_registry)[service_identifier] =
      ClientInfo{protocol, cookie ? cookie->Name + "=" + cookie->Value : std::string(), service_identifier,
                 std::move(conn)};
}

void DeleteAppId(const std::string& service_identifier) {
  std::lock_guard l(g_registry_mu);
  if (g_registry) g_registry->erase(service_identifier);
}

// Entries come in map key order: ids "x" with cookie a=1 and "y" without a cookie give "2 [a=1,No
// cookie]".
std::string FormatAppIds(const std::string& protocol) {
  std::lock_guard l(g_registry_mu);
  std::vector<std::string> cookies;
  if (g_registry)
    for (const auto& [id, info] : *g_registry)
      if (info.Protocol == protocol) cookies.push_back(info.CookieValue.empty() ? "No cookie" : info.CookieValue);
  if (cookies.empty()) return "0";
  std::string joined;
  for (const auto& c : cookies) joined += (joined.empty() ? "" : ",") + c;
  return Sprintf("%d [%s]", cookies.size(), joined);
}

net::awaitable<void> startStatusReporting(Clock::duration unit) {
  const auto seconds = config::GetIntWithDefault("status_reporting_interval_sec", 30);
  if (seconds <= 0) {
    log::Debugf("Status reporting is disabled");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = NewCancellableTimer(ex, seconds * unit);
    auto fired = co_await timer->Wait();
    if (!fired || !*fired) co_return;
    log::Debugf("Sending status report");
    // The ids are copied under the lock and each one is looked up again, because a resolution or
    // retry pass may delete it meanwhile. StatusUpdate is awaited with no lock held.
    std::vector<std::string> ids;
    {
      std::lock_guard l(g_registry_mu);
      if (g_registry)
        for (const auto& [id, info] : *g_registry) ids.push_back(id);
    }
    for (const auto& id : ids) {
      std::shared_ptr<ClientConnection> conn;
      {
        std::lock_guard l(g_registry_mu);
        log::Debugf("Service identifier: %s", id);
        if (auto it = g_registry->find(id); it != g_registry->end()) conn = it->second.Conn;
      }
      if (conn) co_await conn->StatusUpdate("");
    }
  }
}

// --- Supervisor ----------------------------------------------------------------------

void Connect(std::vector<ClientConnectParameters> params, net::Executor ex) {
  for (auto& p : params)
    net::Spawn(ex, [p = std::move(p)]() mutable -> net::awaitable<void> { co_await clientConnectionHandler(std::move(p)); });
}

namespace {

net::awaitable<void> supervise(ClientConnectParameters params) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const SupervisorOptions& opt = params.Options;
  const Clock::duration unit = opt.BackoffUnit;
  bool stopped = false;
  // A replaced Fatal only sets stopped, so the caller must check it and return.
  auto fatal = [&](const std::string& text) {
    if (opt.Fatal) {
      opt.Fatal(text);
      stopped = true;
    } else {
      log::Fatalf("%s", text);
    }
  };
  const bool ha = params.Resolver != nullptr;
  auto done = std::make_shared<DoneChannel>(ex, 0);
  std::map<std::string, std::shared_ptr<clientInstance>> instances;

  net::Spawn(ex, startStatusReporting(unit));

  // In HA mode resolutionDue starts at now, so the first pass resolves instances at once. In
  // single mode it is cleared, so the loop sets it one SingleModeResolveInterval ahead, and that
  // pass only records the time.
  Clock::time_point lastResolution = Clock::now();
  std::optional<Clock::time_point> resolutionDue = lastResolution;
  if (!ha) {
    auto inst = newClientInstance(*params.Factory, "1", std::nullopt, unit);
    instances["1"] = inst;
    start(inst, done, ex);
    resolutionDue.reset();
  }

  asio::steady_timer timer(ex);
  for (;;) {
    if (!resolutionDue)
      resolutionDue = lastResolution + (ha ? params.CookieRefreshInterval : opt.SingleModeResolveInterval);

    // Wake no later than IdleWait or the earliest pending retry. Instances past kMaxErrors are
    // failed and removed here, before any retry of them.
    Clock::time_point wake = Clock::now() + opt.IdleWait;
    for (auto it = instances.begin(); it != instances.end();) {
      auto& inst = it->second;
      const auto count = inst->getErrorCount();
      if (count <= kMaxErrors) {
        if (auto next = inst->getNextRetry(); next && *next < wake) wake = *next;
        ++it;
        continue;
      }
      log::Errorf("Connection to Corvel server '%s' has permanently failed after %d retries", inst->serviceIdentifier,
                  count - 1);
      inst->conn->Fail();
      it = instances.erase(it);
    }
    // In HA mode an empty map just waits for the next resolution.
    if (!ha && instances.empty()) {
      fatal("All client connections disconnected from Corvel server");
      if (stopped) {
        done->close();
        co_return;
      }
    }

    timer.expires_at(std::min(wake, *resolutionDue));
    auto woke = co_await (timer.async_wait(net::use_nothrow) || done->async_receive(net::use_nothrow));
    if (woke.index() == 1) continue;  // an instance ended: recompute the wake-up time

    Clock::time_point now = Clock::now();
    if (now >= wake) {
      // Retry pass.
      std::vector<std::shared_ptr<clientInstance>> due;
      for (auto& [id, inst] : instances)
        if (auto next = inst->getNextRetry(); next && *next < now) due.push_back(inst);
      for (auto& inst : due) {
        if (ha) {
          auto verified = co_await params.Resolver->VerifyHAInstance(inst->serviceIdentifier,
                                                                      inst->conn->GetSessionCookie());
          // A mismatch removes this instance for good and brings the next resolution forward to
          // MismatchResolveDelay, so the instance now behind the cookie gets picked up.
          if (verified.err && params.Resolver->IsAppIdMismatch(verified.err)) {
            log::Errorf("Connection '%s' could not be verified: %v", inst->serviceIdentifier, verified.err);
            instances.erase(inst->serviceIdentifier);
            DeleteAppId(inst->serviceIdentifier);
            inst->conn->Fail();
            resolutionDue = Clock::now() + opt.MismatchResolveDelay;
            continue;
          }
          // Other verification errors count as a failure, so the instance backs off and can reach
          // the give-up limit.
          if (verified.err) {
            log::Errorf("Failed to verify connection '%s': %v", inst->serviceIdentifier, verified.err);
            inst->incErrorCount(1);
            continue;
          }
          inst->conn->SetSessionCookie(verified.value);
          StoreAppId(inst->serviceIdentifier, inst->conn, params.Protocol, verified.value);
        }
        start(inst, done, ex);
      }
      continue;
    }
    if (now >= *resolutionDue) {
      // Resolution pass.
      if (ha) {
        auto resolved = co_await params.Resolver->ResolveHAInstances();
        // A failed resolution keeps the current instances, but lastResolution still moves on, so
        // the next attempt comes one CookieRefreshInterval later.
        if (resolved.ok()) {
          for (auto it = instances.begin(); it != instances.end();) {
            auto& inst = it->second;
            if (auto r = resolved.value.find(inst->serviceIdentifier); r != resolved.value.end()) {
              inst->conn->SetSessionCookie(r->second);
              StoreAppId(inst->serviceIdentifier, inst->conn, params.Protocol, r->second);
              ++it;
            } else {
              log::Infof("Deleting connection '%s'", inst->serviceIdentifier);
              inst->conn->Fail();
              DeleteAppId(inst->serviceIdentifier);
              it = instances.erase(it);
            }
          }
          // Ids not yet supervised get a new instance, which is started at once and registered.
          for (auto& [id, cookie] : resolved.value) {
            if (instances.count(id)) continue;
            auto inst = newClientInstance(*params.Factory, id, cookie, unit);
            instances[id] = inst;
            start(inst, done, ex);
            StoreAppId(id, inst->conn, params.Protocol, cookie);
          }
        }
      }
      lastResolution = now;
      resolutionDue.reset();
    }
  }
}

}  // namespace

net::awaitable<void> clientConnectionHandler(ClientConnectParameters params) {
  co_await net::Serialized(supervise(std::move(params)));
}

}  // namespace wp::control
