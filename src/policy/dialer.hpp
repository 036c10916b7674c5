#pragma once
// Target dialing: through the session's extender, through an upstream SOCKS5 or HTTP
// CONNECT proxy (with a per-host no-proxy choice), or directly.
#include <memory>
#include <string>
#include <vector>

#include "bump/handler.hpp"
#include "util/hostport.hpp"

namespace wp::policy {

class IcapServerParams;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual net::awaitable<Result<net::AnyStream>> DialContext(const bump::Context& ctx, std::string network,
                                                             std::string address) = 0;
  virtual std::string String() const = 0;
};

// Plain TCP, with the context's deadline on name resolution and connect.
class directDialer final : public Dialer {
 public:
  net::awaitable<Result<net::AnyStream>> DialContext(const bump::Context& ctx, std::string network,
                                                     std::string address) override;
  std::string String() const override { return "direct"; }
};

// A SOCKS version 5 client; target names are passed to the proxy unresolved.
class socks5Dialer final : public Dialer {
 public:
  socks5Dialer(std::string proxyAddr, std::string user, std::string password, std::shared_ptr<Dialer> forward)
      : proxyAddr_(std::move(proxyAddr)), user_(std::move(user)), password_(std::move(password)), forward_(std::move(forward)) {}
  net::awaitable<Result<net::AnyStream>> DialContext(const bump::Context& ctx, std::string network,
                                                     std::string address) override;
  std::string String() const override { return "socks5://" + proxyAddr_; }

 private:
  std::string proxyAddr_, user_, password_;
  std::shared_ptr<Dialer> forward_;
};

class httpConnectDialer final : public Dialer {
 public:
  httpConnectDialer(std::shared_ptr<Dialer> dialer, std::string proxyAddr, std::string auth, bool tls)
      : dialer(std::move(dialer)), proxyAddr(std::move(proxyAddr)), auth(std::move(auth)), tls(tls) {}
  net::awaitable<Result<net::AnyStream>> DialContext(const bump::Context& ctx, std::string network,
                                                     std::string address) override;
  net::awaitable<Result<net::AnyStream>> Dial(std::string network, std::string address) {
    return DialContext(bump::Context{}, std::move(network), std::move(address));
  }
  std::string String() const override { return (tls ? "https://" : "http://") + proxyAddr; }

  std::shared_ptr<Dialer> dialer;
  std::string proxyAddr;
  std::string auth;
  bool tls;
  // Tests trust their own CA; null means the system store.
  std::shared_ptr<boost::asio::ssl::context> tlsContext;
};

// Per-host choice between the upstream proxy and the direct way.
class perHostDialer final : public Dialer {
 public:
  perHostDialer(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass, std::string_view noProxy);
  net::awaitable<Result<net::AnyStream>> DialContext(const bump::Context& ctx, std::string network,
                                                     std::string address) override;
  std::string String() const override { return def_->String(); }
  bool Bypasses(std::string_view host) const;

 private:
  std::shared_ptr<Dialer> def_, bypass_;
  std::vector<hostport::IPNet> nets_;
  std::vector<hostport::IPAddr> ips_;
  std::vector<std::string> zones_;  // "*.example.test" entries, without the "*"
  std::vector<std::string> hosts_;
};

Result<std::shared_ptr<Dialer>> createConnectDialer(std::string_view url, std::shared_ptr<Dialer> forward, bool tls);
Result<std::shared_ptr<Dialer>> createHttpConnectDialer(std::string_view url, std::shared_ptr<Dialer> forward);
Result<std::shared_ptr<Dialer>> createHttpsConnectDialer(std::string_view url, std::shared_ptr<Dialer> forward);
// The upstream dialer for a proxy URL by its scheme.
Result<std::shared_ptr<Dialer>> proxyFromURL(std::string_view url, std::shared_ptr<Dialer> forward);
// The URL with any password replaced by "xxxxx", for error texts.
std::string redactedURLText(std::string_view url);

class sessionDialer final : public bump::SessionDialer {
 public:
  sessionDialer(std::shared_ptr<IcapServerParams> p, std::shared_ptr<Dialer> d)
      : serverParams(std::move(p)), proxyDialer(std::move(d)) {}
  net::awaitable<Result<net::AnyStream>> DialSessionContext(const bump::Context& ctx, std::string sessionID,
                                                            std::string network, std::string address) override;
  std::shared_ptr<IcapServerParams> serverParams;
  std::shared_ptr<Dialer> proxyDialer;
};

Result<std::shared_ptr<bump::SessionDialer>> newSessionDialer(std::shared_ptr<IcapServerParams> params,
                                                              std::string proxyURL, std::string noProxy);

}  // namespace wp::policy
