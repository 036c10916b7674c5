/*
 * Checks that a status URL answers with a 2xx status. It builds a TLS client that trusts only the
 * given PEM anchors, then sends GET requests up to Attempts times, with a growing pause between
 * them. A request that fails outright ends the check at once; only non-2xx answers are retried.
 * ServerStatus runs the coroutine on the global runtime and blocks on its future.
 */
#include "net/server_status.hpp"

#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "log/log.hpp"
#include "net/https_client.hpp"
#include "net/runtime.hpp"
#include "net/tlsconfig.hpp"

namespace wp::net {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(16);

awaitable<void> DefaultPause(std::chrono::steady_clock::duration d) { co_await SleepFor(d); }

}  // namespace

awaitable<Error> ServerStatusAsync(ServerStatusParameters p, StatusPause pause) {
  // The check fails before any TLS context is built when no certificate parses from TrustAnchors,
  // including when the text is empty.
  if (tlsconfig::ParsePemCertificates(p.TrustAnchors).empty())
    co_return Error::New("Failed to verify server connectivity: no trust anchors");
  auto ctx = tlsconfig::ClientContext(tlsconfig::Trust::Pem, p.TrustAnchors, p.SkipVerify);
  if (!ctx.ok()) co_return Errorf("Failed to verify server connectivity: %w", ctx.err);
  // A client of its own: nothing pooled from here is worth keeping after start-up.
  https::Client client(ctx.value, https::Limits{});
  https::CallOptions opts;
  // A zero or negative Timeout falls back to the 10-second default.
  opts.timeout = p.Timeout > std::chrono::steady_clock::duration::zero() ? p.Timeout
                                                                         : std::chrono::steady_clock::duration(kDefaultTimeout);

  auto url = boost::urls::parse_uri(p.URL);
  if (!url) co_return Errorf("Failed to verify server connectivity: invalid URL: %v", url.error().message());
  std::string host = url->host_address();

  std::chrono::steady_clock::duration wait = kFirstPause;
  // With Attempts at 0 or below, no request is sent and the result is "unreachable".
  for (int i = 0; i < p.Attempts; ++i) {
    log::Infof("Verifying connectivity to server '%s'", host);
    auto r = co_await client.Get(p.URL, {}, opts);
    if (!r.ok()) co_return Errorf("Failed to verify server connectivity: %w", r.err);
    if (r.value.status >= 200 && r.value.status <= 299) {
      log::Infof("Server '%s' is reachable", host);
      co_return Error{};
    }
    if (pause) co_await pause(wait);
    else co_await DefaultPause(wait);
    // The waits run 1, 2, 4, 8, 16, 16 s: doubling stops at the 16-second cap.
    wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kLongestPause);
  }
  co_return Error::New(Sprintf("Server '%s' is unreachable", host));
}

Error ServerStatus(const ServerStatusParameters& p) {
  // The pause argument is left out, so the default sleep is used; f.get() blocks the calling
  // thread until the coroutine finishes.
  auto f = asio::co_spawn(Runtime::Global().executor(), ServerStatusAsync(p), asio::use_future);
  return f.get();
}

}  // namespace wp::net
