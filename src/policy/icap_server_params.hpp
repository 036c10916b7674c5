#pragma once
// The request-policy state shared by the listeners, the session dialer and the
// connection supervisor: the credential cache, the connected control clients and
// the URL lists, with the inspection pipeline that every proxied request passes.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bump/http.hpp"
#include "control/client.hpp"
#include "control/client_conn.hpp"
#include "control/cred_cache.hpp"

namespace wp::policy {

// A refused request: its page is the blocked page.
class forbiddenError {
 public:
  explicit forbiddenError(std::string uri) : uri(std::move(uri)) {}
  std::string Error() const;
  std::string body() const;
  std::string uri;
};

// Outcome of the pipeline: status 200 and no error means "forward the request".
struct ProcessResult {
  int status = 200;
  wp::Error err;
  std::shared_ptr<forbiddenError> forbidden;  // set with status 403
};

// Resolves a placeholder through a control client; replaceable in tests.
using Resolver = std::function<net::awaitable<Result<std::string>>(std::shared_ptr<control::Client>, std::string session,
                                                                   std::string placeholder)>;

class IcapServerParams : public control::ClientRegistry {
 public:
  std::shared_ptr<control::CredCache> Cache;
  std::vector<std::string> WhitelistedGlobalURLs;
  std::vector<std::string> WhitelistedRoleURLs;
  std::vector<std::string> BlacklistedURLs;

  // A body larger than this is not inspected; it goes to the target unchanged.
  std::size_t maxInspectedBody = 8 * 1024 * 1024;
  // Tests replace the backend round trip.
  Resolver resolve;

  void addClient(std::shared_ptr<control::Client> c) override;
  void removeClient(const std::shared_ptr<control::Client>& c) override;
  std::shared_ptr<control::Client> getClient();
  // The first connected client whose service identifier is `service_id`.
  std::shared_ptr<control::Client> findClient(const std::string& service_id);

  net::awaitable<ProcessResult> processRequest(bump::Request& r);

 private:
  std::mutex clientMutex;
  std::vector<std::shared_ptr<control::Client>> clients;
};

// Host of a URL text with the scheme, port and path cut off, as the pipeline compares it.
std::string bareHost(std::string_view url_text);
// Host of a "scheme://host[:port]/..." text, without port; empty when it has none.
std::string hostOfURLText(std::string_view text);

}  // namespace wp::policy
