#pragma once
// Host-and-port texts, optionally carrying an extender prefix ("ext1/host:port"),
// and the address filter built from the target blacklist setting.
#include "util/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wp::hostport {

struct Prefixed {
  std::string prefix;  // empty when the address names no extender
  std::string rest;
};

struct HostPort {
  std::string host;  // with "prefix/" in front when the address had one
  std::string port;  // empty when the address has none
};

// The text before the first "/" is a prefix when it is non-empty and has no ":".
Prefixed ParseExtenderPrefix(std::string_view address);

HostPort Parse(std::string_view address);

std::string Join(std::string_view host, std::string_view port);

// An IP address as 16 bytes (IPv4 in its mapped form) plus its family.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // Dotted decimal for IPv4 (also mapped), RFC 5952 text otherwise.
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// Accepts dotted-decimal IPv4 (no leading zeros) and IPv6 text, without brackets or zone.
std::optional<IPAddr> ParseIP(std::string_view text);

// Canonical text of `text` when it is an IP address, nullopt otherwise.
std::optional<std::string> CanonicalIP(std::string_view text);

struct IPNet {
  IPAddr ip;      // masked to the network
  int bits = 0;   // prefix length within the family (32 or 128 for a single address)

  bool Contains(const IPAddr& addr) const;
  std::string String() const;
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// "addr/len"; the error is "invalid CIDR address: <text>".
Result<IPNet> ParseCIDR(std::string_view text);

struct IPFilter {
  bool allowLoopBack = false;
  bool allowHostInterfaceAddrs = false;
  std::vector<IPNet> blacklist;
};

// blacklist: comma-separated addresses and CIDR networks; any bad piece (an empty
// one included) fails the whole filter.
Result<IPFilter> NewIPFilter(bool allowLoopBack, bool allowHostInterfaceAddrs, std::string_view blacklist);

}  // namespace wp::hostport
