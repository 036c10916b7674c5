#include "app/startup.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "control/cert_context.hpp"
#include "control/client_conn.hpp"
#include "control/cred_cache.hpp"
#include "control/ha_resolver.hpp"
#include "control/supervisor.hpp"
#include "log/log.hpp"
#include "net/server_status.hpp"
#include "policy/icap_server_params.hpp"
#include "policy/proxy.hpp"
#include "util/dn.hpp"

namespace wp::app {

namespace {

// The HA resolver as the supervisor sees it.
class HAResolverAdapter final : public control::HAInstanceResolver {
 public:
  explicit HAResolverAdapter(std::shared_ptr<control::HAResolver> r) : r_(std::move(r)) {}
  net::awaitable<Result<control::HAInstances>> ResolveHAInstances() override { return r_->ResolveHAInstances(); }
  net::awaitable<Result<std::optional<control::HttpCookie>>> VerifyHAInstance(
      std::string app_id, std::optional<control::HttpCookie> cookie) override {
    return r_->VerifyHAInstance(std::move(app_id), std::move(cookie));
  }
  bool IsAppIdMismatch(const Error& err) const override { return err.Is(control::ErrMismatchingAppID); }

 private:
  std::shared_ptr<control::HAResolver> r_;
};

struct HAResult {
  std::shared_ptr<control::HAInstanceResolver> resolver;
  std::chrono::seconds refresh{};
};

Result<HAResult> createHAResolver(const std::string& statusURL, const std::string& trustAnchor) {
  std::vector<std::string> cookies;
  std::string known = config::GetString("known_lb_cookies");
  std::size_t start = 0;
  while (true) {
    auto comma = known.find(',', start);
    cookies.push_back(known.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  bool insecure = config::GetBoolWithDefault("tls.insecure", false);
  int maxInstances = static_cast<int>(config::GetIntWithDefault("max_instances", 16));
  auto refresh = std::chrono::seconds(config::GetIntWithDefault("lb_cookie_refresh_interval", 300));
  auto r = control::NewHAResolver(statusURL, trustAnchor, insecure, cookies, maxInstances);
  if (!r) return r.err;
  return HAResult{std::make_shared<HAResolverAdapter>(*r), refresh};
}

bool checkIfHTTPSCertificatesExist(const std::string& cert, const std::string& key) {
  // Exists means the file system can examine the path (a dangling link counts).
  std::error_code e1, e2;
  auto s1 = std::filesystem::symlink_status(cert, e1);
  auto s2 = std::filesystem::symlink_status(key, e2);
  return !e1 && !e2 && std::filesystem::exists(s1) && std::filesystem::exists(s2);
}

// "authorizer/api/v1/icap/cas" joined to the endpoint's own path.
Result<std::string> CAListURL(const std::string& endpoint) {
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return Errorf("parse %q: %s", endpoint, parsed.error().message());
  boost::urls::url u(*parsed);
  std::string path(u.path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/authorizer/api/v1/icap/cas";
  u.set_path(path);
  return std::string(u.buffer());
}

// The process-wide certificate context, shared with the server connections.
std::shared_ptr<control::CertContext> g_certContext;
std::mutex g_certMutex;

}  // namespace

Error startServer(bool registerOnly) {
  // 1-2: the cache and the request-policy state.
  auto cache = std::make_shared<control::CredCache>();
  cache->InitIcap();
  auto params = std::make_shared<policy::IcapServerParams>();
  params->Cache = cache;
  if (auto g = config::GetStringSlice("whitelisted_global_urls")) {
    params->WhitelistedGlobalURLs = *g;
  } else {
    log::Infof("whitelisted_global_urls missing, assuming ['*']");
    params->WhitelistedGlobalURLs = {"*"};
  }
  if (auto r = config::GetStringSlice("whitelisted_role_urls")) params->WhitelistedRoleURLs = *r;
  if (auto d = config::GetStringSlice("blacklisted_urls")) {
    params->BlacklistedURLs = *d;
  } else {
    log::Infof("blacklisted_urls missing, assuming ['']");
    params->BlacklistedURLs = {""};
  }

  // 3: the base control-client parameters.
  const std::string trustAnchor = config::GetString("API_CA_CRT");
  const std::string publicEndpoint = config::GetString("corvel_public_endpoint");
  control::ClientParameters base;
  base.TrustAnchorCertificate = trustAnchor;
  base.WsHandshakeTimeout = std::chrono::seconds(config::GetInt("ws_handshake_timeout_sec"));
  base.WsKeepAliveInterval = std::chrono::seconds(config::GetInt("ws_keepalive_interval_sec"));
  base.ClientID = config::GetString("auth_credentials_client_id");
  base.ClientSecret = config::GetString("auth_credentials_client_secret");
  base.TargetBlacklist = config::GetString("target_blacklist");
  base.CredCache = cache;
  base.ExtenderStartTimeUTC = static_cast<std::int64_t>(std::time(nullptr));

  // 4: the extender service.
  if (config::GetBoolWithDefault("corvel_extender_service_enabled", true)) {
    log::Infof("Using corvel_extender_service_enabled = true");
    std::string url = config::GetString("corvel_instance_extender_service_endpoint");
    if (url.empty()) {
      url = Sprintf("%s/extender-service/api/v1/ws/icap", publicEndpoint);
      log::Infof("corvel_instance_extender_service_endpoint not defined, using default value '%s'", url);
    }
    base.ExtenderConnectURL = url;
  }

  // 5-7: HA switch, file names and the certificate context.
  const bool haMode = config::GetBool("enable_ha_mode") && !registerOnly;
  const std::string proxyName = config::GetString("web_proxy_name");
  const std::string cleanName = config::StripInvalidChars(proxyName);
  const std::string certFile =
      config::GetStringWithDefault("certificate_file", Sprintf("/opt/corvel/cert/%s.crt", cleanName));
  const std::string keyFile =
      config::GetStringWithDefault("private_key_file", Sprintf("/opt/corvel/cert/%s.key", cleanName));
  auto certCtx = std::make_shared<control::CertContext>(certFile, keyFile);
  {
    std::lock_guard l(g_certMutex);
    g_certContext = certCtx;
  }

  // 8: is the certificate on disk still good?
  bool needCert = true;
  if (checkIfHTTPSCertificatesExist(certFile, keyFile)) {
    log::Infof("Checking certificate validity");
    auto url = CAListURL(publicEndpoint);
    if (!url) return url.err;
    Error err = certCtx->CheckCertificateValidity(*url, trustAnchor, proxyName);
    if (err) {
      log::Infof("%s", err.message());
    } else {
      log::Infof("Using existing tls certificate");
      needCert = false;
    }
  } else {
    log::Infof("No existing tls certificate found");
  }

  // 9-10: one server connection per enabled server kind.
  control::EnrolmentHooks hooks;
  hooks.GetCSR = [certCtx]() { return certCtx->AsyncGetCSR(); };
  hooks.WriteCertificate = [certCtx](std::string_view cert, std::string_view ca) { certCtx->WriteCertificate(cert, ca); };
  hooks.Fatal = [](const std::string& text) { log::Fatalf("%s", text); };
  hooks.ExitRegistered = [] { std::_Exit(0); };

  std::vector<control::ClientConnectParameters> list;
  std::string lastStatusURL;
  struct Kind {
    const char* protocol;
    const char* enabledKey;
    const char* endpointKey;
    const char* statusFmt;
    const char* disabledLine;
  } kinds[] = {
      {"rdp-proxy", "corvel_rdp_proxy_enabled", "corvel_instance_rdp_proxy_endpoint", "%s/rdp-proxy/api/v1/status",
       "Proxying RDP traffic is disabled."},
      {"rdp-mitm", "corvel_rdp_mitm_enabled", "corvel_instance_rdp_mitm_endpoint", "%s/rdp-mitm/api/v1/status",
       "Proxying RDP native client traffic is disabled."},
  };
  for (const auto& k : kinds) {
    if (!config::GetBool(k.enabledKey)) {
      log::Infof("%s", k.disabledLine);
      continue;
    }
    control::ClientParameters p = base;
    p.BaseURL = config::GetString(k.endpointKey);
    p.Protocol = k.protocol;
    control::ClientConnectParameters cp;
    cp.Factory = std::make_shared<control::clientConnFactory>(p, params, registerOnly, hooks);
    cp.Protocol = k.protocol;
    cp.CookieRefreshInterval = {};
    std::string statusURL = Sprintf(k.statusFmt, publicEndpoint);
    if (haMode) {
      auto ha = createHAResolver(statusURL, trustAnchor);
      if (!ha) return ha.err;
      cp.Resolver = ha->resolver;
      cp.CookieRefreshInterval = ha->refresh;
    }
    list.push_back(std::move(cp));
    lastStatusURL = statusURL;
  }

  // 11-12: something to connect to, and reachable.
  if (list.empty()) return Error::New("No clients are enabled in config file, exiting");
  net::ServerStatusParameters sp;
  sp.URL = lastStatusURL;
  sp.TrustAnchors = trustAnchor;
  sp.SkipVerify = config::GetBool("tls.insecure_verify");
  sp.Timeout = std::chrono::seconds(config::GetInt("connectivity_check_timeout_sec"));
  sp.Attempts = 10;
  if (Error err = net::ServerStatus(sp)) return err;

  // 13: a key and signing request when no good certificate is on disk.
  if (needCert) {
    log::Infof("Requesting tls certificate");
    std::string name = config::GetString("web_proxy_name");
    char host[256] = {};
    std::string ou, cn;
    if (gethostname(host, sizeof host - 1) == 0 && std::strlen(host) <= 64) {
      ou = "Corvel ICAP " + name;
      cn = host;
    } else {
      ou = "Corvel ICAP";
      cn = name;
    }
    auto subject = dn::ParsePKIXName(Sprintf("OU=%s/CN=%s", ou, cn), "/", "\\");
    if (!subject) return subject.err;
    if (Error err = certCtx->RequestCertificate(&*subject, {}))
      return Errorf("Unable to generate private key and certificate request: %s", err.message());
  }

  // 14: the server connections run from here on; nothing below returns.
  control::Connect(std::move(list));

  // 15: listeners once the certificate is on disk.
  if (!registerOnly) {
    certCtx->Wait();
    std::vector<int> ports = {static_cast<int>(config::GetIntWithDefault("http_proxy_port", 18080)),
                              static_cast<int>(config::GetIntWithDefault("https_proxy_port", 18443)),
                              static_cast<int>(config::GetIntWithDefault("websocket_proxy_port", 18444))};
    if (Error err = policy::ListenProxyPort(params, ports, certCtx->CertFileName, certCtx->KeyFileName)) {
      log::Errorf("%s", err.message());
    }
  }

  // 16: the connections and listeners live for the life of the process.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace wp::app
