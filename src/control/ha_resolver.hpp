#pragma once
// Finds the instances of a backend service behind a sticky load balancer: repeated
// status requests on fresh connections, each answer naming its instance (app id) and
// carrying the balancer's cookie for it.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/client_params.hpp"
#include "net/runtime.hpp"
#include "util/error.hpp"

namespace wp::https {
class Client;
struct Response;
}  // namespace wp::https

namespace wp::control {

// A cookie as name and value only: the same type the supervisor hands around.
using Cookie = HttpCookie;

// app id -> the cookie that reaches it (none: the instance came without a known cookie).
using HAInstances = std::map<std::string, std::optional<Cookie>>;

// Returned by VerifyHAInstance when another instance answered; compare with Is().
extern const Error ErrMismatchingAppID;

// Cookies of Set-Cookie header values, in order; malformed ones are skipped.
std::vector<Cookie> ParseSetCookies(const std::vector<std::string>& values);

class HAResolver {
 public:
  struct Params {
    std::string APIEndPoint;
    std::string TrustAnchorCertificate;
    bool TLSInsecure = false;
    std::vector<std::string> KnownCookies;
    int MaxInstances = 16;
  };

  HAResolver(Params params, std::shared_ptr<https::Client> client);

  net::awaitable<Result<HAInstances>> ResolveHAInstances();
  net::awaitable<Result<std::optional<Cookie>>> VerifyHAInstance(std::string appID, std::optional<Cookie> cookie);

  const Params& params() const { return params_; }

 private:
  struct Answer {
    std::vector<Cookie> cookies;
    std::string appID;
  };
  net::awaitable<Result<Answer>> getResponse(std::string cookie_header, bool close_connection);
  net::awaitable<Result<HAInstances>> fetchHTTPSCookies();

  Params params_;
  std::shared_ptr<https::Client> httpsClient_;
  std::set<std::string> knownLBCookies_;
};

Result<std::shared_ptr<HAResolver>> NewHAResolver(std::string apiEndPoint, std::string trustAnchorCertificate,
                                                  bool tlsInsecure, std::vector<std::string> knownCookies,
                                                  int maxInstances);

}  // namespace wp::control
