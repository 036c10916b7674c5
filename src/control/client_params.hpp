#pragma once
// Settings of one control client, and the load-balancer cookie that pins it to one
// backend instance.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wp::control {

class CredCache;

// A cookie reduced to what a load balancer needs: name and value, no attributes.
struct HttpCookie {
  std::string Name;
  std::string Value;
  // name=value, the value in double quotes when it holds a blank or a comma.
  std::string String() const;
  friend bool operator==(const HttpCookie&, const HttpCookie&) = default;
};

// The cookie named in one Set-Cookie header value, or none when it names none.
std::optional<HttpCookie> ParseSetCookie(std::string_view header);

// Waits that the backend could otherwise stretch without end; shortened in tests.
struct ClientTimeouts {
  std::chrono::steady_clock::duration RegistrationReply = std::chrono::seconds(60);
  std::chrono::steady_clock::duration ResolveSession = std::chrono::seconds(30);
  std::chrono::steady_clock::duration ExtenderVerify = std::chrono::seconds(15);
};

struct ClientParameters {
  std::string BaseURL;
  std::string TrustAnchorCertificate;
  std::chrono::steady_clock::duration WsHandshakeTimeout{};
  std::chrono::steady_clock::duration WsKeepAliveInterval{};
  std::string ClientID;
  std::string ClientSecret;
  std::string Protocol;
  std::string CSR;
  std::string TargetBlacklist;
  std::optional<HttpCookie> Cookie;
  std::string ServiceIdentifier;
  std::shared_ptr<control::CredCache> CredCache;
  std::string ExtenderConnectURL;
  std::int64_t ExtenderStartTimeUTC = 0;
  ClientTimeouts Timeouts;

  // Log form; never shows the client secret.
  std::string String() const;
};

}  // namespace wp::control
