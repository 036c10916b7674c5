#pragma once
// The proxy listeners: the enrolled CA loaded into the interception engine, the session
// resolver over the User-Agent tokens, and the two policy handlers.
#include <memory>
#include <string>
#include <vector>

#include "bump/handler.hpp"
#include "policy/icap_server_params.hpp"

namespace wp::policy {

// Finds the session id in the "Session=" word of the User-Agent header.
class sessionResolver final : public bump::SessionResolver {
 public:
  Result<std::string> ResolveSessionID(const bump::http::fields& header) override;
  std::string String() const { return "User-Agent header session resolver"; }
};

// Runs the pipeline, then forwards or answers; `tunnel` only changes the log word.
class policyHandler final : public bump::Handler {
 public:
  policyHandler(std::shared_ptr<IcapServerParams> p, bool tunnel) : serverParams(std::move(p)), tunnel_(tunnel) {}
  bump::awaitable<void> ServeHTTP(bump::ResponseWriter& w, std::shared_ptr<bump::Request> r) override;
  std::shared_ptr<IcapServerParams> serverParams;

 private:
  bool tunnel_;
};

struct ListenOptions {
  // Tests listen on the loopback address; the service on all addresses.
  std::string address;
  // Filled with the ports actually bound (tests pass -1 for any free port).
  std::vector<unsigned short>* bound = nullptr;
  bump::HandlerOptions engine;
};

// Starts one listener per distinct non-zero port; returns once they are started.
Error ListenProxyPort(std::shared_ptr<IcapServerParams> params, const std::vector<int>& ports,
                      const std::string& certFile, const std::string& keyFile, ListenOptions opts = {});

}  // namespace wp::policy
