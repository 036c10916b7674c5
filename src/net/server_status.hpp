#pragma once
// The start-up reachability check of the backend's status URL.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace wp::net {

struct ServerStatusParameters {
  std::string URL;
  std::string TrustAnchors;  // PEM text of one or more CA certificates
  bool SkipVerify = false;
  std::chrono::steady_clock::duration Timeout{};  // per request; 0 or less: 10 seconds
  int Attempts = 0;
};

// The pause between attempts; tests replace it.
using StatusPause = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// Succeeds once the URL answers with a 2xx status. A failing request ends the check at
// once; a bad status is retried after a pause of 1 s, doubled each time up to 16 s.
boost::asio::awaitable<Error> ServerStatusAsync(ServerStatusParameters p, StatusPause pause = {});

// Runs the check on the global runtime and waits for it. Not for I/O threads.
Error ServerStatus(const ServerStatusParameters& p);

}  // namespace wp::net
