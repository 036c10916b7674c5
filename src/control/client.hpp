#pragma once
// One control connection to one backend service instance: registration, the receive
// loop with its handlers, and the requests the proxy makes of the backend (session
// resolution, extender checks and tunnels, status reports).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/client_params.hpp"
#include "control/cred_cache.hpp"
#include "net/runtime.hpp"
#include "net/stream.hpp"
#include "util/hostport.hpp"
#include "wire/extender_transport.hpp"
#include "wire/messages.hpp"
#include "wire/ws_dialer.hpp"

namespace wp::control {

using Clock = std::chrono::steady_clock;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects to BaseURL and registers. Every failure closes what was opened.
  static net::awaitable<Result<std::shared_ptr<Client>>> NewClient(ClientParameters params);

  // The receive loop; returns when the connection ends. Outstanding requests then fail.
  net::awaitable<void> Run();
  // Closes the control connection; Run then returns.
  net::awaitable<Error> Close();

  std::string GetServiceID();
  std::optional<HttpCookie> GetSessionCookie();
  void SetSessionCookie(std::optional<HttpCookie> cookie);
  // The certificate and authority of the registration reply.
  std::pair<std::string, std::string> GetICAPIMCertificate();
  std::vector<std::string> AllowedSubnets();
  const ClientParameters& Params() const { return params_; }
  // Where the client's own tasks run.
  const net::Executor& executor() const { return ex_; }

  // The password behind a placeholder of one of the session's targets.
  net::awaitable<Result<std::string>> ResolveSession(std::string session, std::string random);

  // Checks that the named extender is reachable through the extender service; `limit`
  // bounds the whole check (zero: none).
  net::awaitable<Error> VerifyExtender(std::string extender, Clock::duration limit);
  // A byte stream to "extender/host:port" through the extender service; `limit` bounds
  // the set-up only.
  net::awaitable<Result<net::AnyStream>> DialContext(std::string network, std::string address,
                                                     Clock::duration limit);

  // Sends a status report with the given text and the host's current figures.
  net::awaitable<Error> StatusUpdate(std::string status);

  Client(ClientParameters params, std::shared_ptr<wire::WsDialer> dialer, hostport::IPFilter ipf,
         net::Executor ex);

 private:
  using ReplyChannel = net::Channel<std::pair<bool, std::string>>;
  struct clientRequest {
    clientRequest(std::string id, const net::Executor& ex) : ID(std::move(id)), ch(ex, 1) {}
    std::string ID;
    ReplyChannel ch;  // (true, password) or (false, failure text); room for one
  };

  std::shared_ptr<clientRequest> newClientRequest();
  std::shared_ptr<clientRequest> getClientRequest(const std::string& id);
  void removeClientRequest(const std::string& id);
  void failAllRequests(const std::string& text);

  net::awaitable<Error> sendRegistration();
  net::awaitable<Error> receiveRegistrationReply();
  void updateCookieFromHandshake(const wire::websocket::response_type& response);

  net::awaitable<void> processWebConnectionRequest(wire::WebConnectionRequest_v2 request);
  net::awaitable<Error> sendWebConnectionReply(std::string id, std::string status);
  net::awaitable<void> processWebConnectionCloseRequest(wire::WebConnectionCloseRequest request);
  net::awaitable<Error> sendWebConnectionCloseReply(std::string id, std::string status);
  net::awaitable<void> processResolveSessionReply(wire::ResolveSessionReply reply);

  template <class T>
  net::awaitable<Error> send(wire::ExtenderTransport& trans, const T& record, const char* encode_fmt,
                             const char* send_fmt);

  ClientParameters params_;
  std::shared_ptr<wire::WsDialer> dialer_;
  wire::ExtenderTransport trans_;
  net::Executor ex_;

  std::mutex connM_;
  std::vector<std::string> allowedSubnets_;
  hostport::IPFilter ipf_;
  std::string cert_;
  std::string ca_;
  std::optional<HttpCookie> cookie_;
  std::uint64_t nextRequestID_ = 1;
  std::map<std::string, std::shared_ptr<clientRequest>> requests_;
  bool ended_ = false;  // the receive loop is over: no reply can come any more
};

}  // namespace wp::control
