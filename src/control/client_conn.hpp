#pragma once
// The service's side of the supervisor's connection interface: runs one control client
// at a time, hands the pending certificate request to the first connection that
// registers and writes the certificate it receives.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/client.hpp"
#include "control/supervisor.hpp"

namespace wp::control {

// The list of connected control clients kept by the request policy.
class ClientRegistry {
 public:
  virtual ~ClientRegistry() = default;
  virtual void addClient(std::shared_ptr<Client> c) = 0;
  virtual void removeClient(const std::shared_ptr<Client>& c) = 0;
};

// The certificate enrolment as a connection needs it, plus the process exits.
struct EnrolmentHooks {
  // The signing request for the first caller; "" for later ones once it is served.
  std::function<net::awaitable<std::string>()> GetCSR;
  std::function<void(std::string_view certificate, std::string_view ca)> WriteCertificate;
  // Logs at fatal level and ends the process (replaced in tests).
  std::function<void(const std::string&)> Fatal;
  // Ends the process with status 0 after a register-only run (replaced in tests).
  std::function<void()> ExitRegistered;
};

// Connects a control client: logs, calls NewClient, logs the outcome.
net::awaitable<Result<std::shared_ptr<Client>>> connectToServer(ClientParameters params);

class clientConn : public ClientConnection {
 public:
  clientConn(std::string service_identifier, std::optional<HttpCookie> cookie, ClientParameters params,
             std::shared_ptr<ClientRegistry> server_params, bool register_only, EnrolmentHooks hooks);

  void Fail() override;
  std::optional<HttpCookie> GetSessionCookie() override;
  net::awaitable<Error> Run() override;
  void SetSessionCookie(std::optional<HttpCookie> cookie) override;
  net::awaitable<void> StatusUpdate(std::string status) override;

 private:
  void fatal(const std::string& text);

  std::mutex m_;
  std::string serviceIdentifier_;
  std::optional<HttpCookie> cookie_;
  ClientParameters clientParams_;
  std::shared_ptr<ClientRegistry> serverParams_;
  std::string csr_;
  std::shared_ptr<Client> client_;
  bool registerOnly_;
  EnrolmentHooks hooks_;
};

class clientConnFactory : public ClientConnectionFactory {
 public:
  clientConnFactory(ClientParameters client_params, std::shared_ptr<ClientRegistry> server_params,
                    bool register_only, EnrolmentHooks hooks)
      : clientParams_(std::move(client_params)),
        serverParams_(std::move(server_params)),
        registerOnly_(register_only),
        hooks_(std::move(hooks)) {}

  std::shared_ptr<ClientConnection> NewClientConnection(std::string service_identifier,
                                                        std::optional<HttpCookie> cookie) override {
    if (cookie) cookie = HttpCookie{cookie->Name, cookie->Value};
    return std::make_shared<clientConn>(std::move(service_identifier), std::move(cookie), clientParams_,
                                        serverParams_, registerOnly_, hooks_);
  }

 private:
  ClientParameters clientParams_;
  std::shared_ptr<ClientRegistry> serverParams_;
  bool registerOnly_;
  EnrolmentHooks hooks_;
};

}  // namespace wp::control
