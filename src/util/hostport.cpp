/*
 * Splits and joins host:port texts that may start with an extender prefix, rewriting IP hosts to
 * canonical text. It also parses IP addresses and CIDR networks into the IPAddr and IPNet values
 * that an IPFilter blacklist is built from. Parse and Join both peel the prefix off with
 * ParseExtenderPrefix, work on the rest and then put the prefix back; canonical text comes from
 * ParseIP followed by IPAddr::String. IPv4 is held in its mapped 16-byte form, so String and
 * Contains read its last four bytes.
 */
#include "util/hostport.hpp"

#include "util/format.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace wp::hostport {

namespace {

bool isAllDigits(std::string_view s) {
  // Empty text is not all digits, so "host:" keeps its colon as part of the host.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "[x]" with a non-empty x loses its brackets.
std::string_view stripBrackets(std::string_view s) {
  // The minimum size is 3, so "[]" is left as is.
  if (s.size() >= 3 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

std::string canonicalOrSame(std::string_view host) {
  if (auto c = CanonicalIP(host)) return *c;
  return std::string(host);
}

// The ::ffff:0:0/96 prefix under which an IPv4 address sits in 16 bytes.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<std::uint8_t, 16>& b) { return std::memcmp(b.data(), kMappedPrefix, 12) == 0; }

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Prefixed ParseExtenderPrefix(std::string_view address) {
  auto slash = address.find('/');
  // slash > 0 rules out a leading slash. A colon before the slash means it is not a prefix
  // separator, so "[::1]/x" has no prefix.
  if (slash != std::string_view::npos && slash > 0) {
    std::string_view first = address.substr(0, slash);
    if (first.find(':') == std::string_view::npos)
      return {std::string(first), std::string(address.substr(slash + 1))};
  }
  return {std::string(), std::string(address)};
}

HostPort Parse(std::string_view address) {
  Prefixed p = ParseExtenderPrefix(address);
  std::string_view rest = p.rest;
  HostPort out;
  // "^(.*):([0-9]+)$": digits contain no colon, so only the last colon can split.
  auto colon = rest.rfind(':');
  // For example, "ext1/[::1]:8080" gives prefix ext1, port 8080 and host ::1, and the host is
  // returned as "ext1/::1".
  if (colon != std::string_view::npos && isAllDigits(rest.substr(colon + 1))) {
    if (ParseIP(rest)) {
      // An unbracketed IPv6 address such as ::1 has no port.
      out.host = std::string(rest);
    } else {
      out.host = std::string(stripBrackets(rest.substr(0, colon)));
      out.port = std::string(rest.substr(colon + 1));
    }
  } else {
    out.host = std::string(stripBrackets(rest));
  }
  // Canonicalised before the prefix goes back on, so "0:0::1" and "::1" yield the same host.
  out.host = canonicalOrSame(out.host);
  if (!p.prefix.empty()) out.host = p.prefix + "/" + out.host;
  return out;
}

std::string Join(std::string_view host, std::string_view port) {
  Prefixed p = ParseExtenderPrefix(host);
  std::string h = canonicalOrSame(stripBrackets(p.rest));
  std::string out;
  if (!p.prefix.empty()) out = p.prefix + "/";
  if (port.empty()) {
    out += h;
  } else if (h.find(':') == std::string::npos) {
    out += h;
    out += ':';
    out += port;
  } else {
    out += '[';
    out += h;
    out += "]:";
    out += port;
  }
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton stops at a NUL, which would let "1.2.3.4\0rest" pass for an address.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IPAddr a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // IPv4 is stored behind the mapped prefix and flagged v4. IPv6 text for a mapped address keeps
    // v4 false but still prints in dotted form.
    std::memcpy(a.bytes.data(), kMappedPrefix, 12);
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

std::string IPAddr::String() const {
  const auto& b = bytes;
  if (v4 || isMapped(b)) return Sprintf("%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
  // Longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (b[2 * i] == 0 && b[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
      if (j - i > bestLen) best = i, bestLen = j - i;
      i = j;
    } else {
      ++i;
    }
  }
  // A single zero group is never shortened: 2001:db8:0:0:1:0:0:1 has two runs of length 2, and the
  // first one wins, giving 2001:db8::1:0:0:1.
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", (unsigned(b[2 * i]) << 8) | b[2 * i + 1]);
  }
  return out;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  if (auto ip = ParseIP(text)) return ip->String();
  return std::nullopt;
}

bool IPNet::Contains(const IPAddr& addr) const {
  // The families must match, except that a v4 network also matches a 16-byte address in mapped
  // form. A v6 network never matches a v4-flagged address.
  if (ip.v4 != addr.v4 && !(ip.v4 && isMapped(addr.bytes))) return false;
  int offset = ip.v4 ? 12 : 0;
  int left = bits;
  // For v4, bits is counted from byte 12. Whole bytes are compared, then the leading bits of the
  // last byte: /20 checks bytes 12 and 13 in full and byte 14 under mask 0xf0.
  for (int i = offset; i < 16 && left > 0; ++i, left -= 8) {
    std::uint8_t mask = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
    if ((ip.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

std::string IPNet::String() const { return Sprintf("%s/%d", ip.String(), bits); }

Result<IPNet> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Result<IPNet>(Errorf("invalid CIDR address: %s", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // The length must be one to three digits with no leading zero, so "/08" and "/" fail; the size
  // limit keeps stoi in range.
  if (!ip || !isAllDigits(len) || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return fail();
  int bits = std::stoi(std::string(len));
  if (bits > (ip->v4 ? 32 : 128)) return fail();
  IPNet net;
  net.ip = *ip;
  net.bits = bits;
  int left = bits;
  for (int i = ip->v4 ? 12 : 0; i < 16; ++i, left -= 8) {
    std::uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - left));
    net.ip.bytes[i] &= mask;
  }
  return net;
}

Result<IPFilter> NewIPFilter(bool allowLoopBack, bool allowHostInterfaceAddrs, std::string_view blacklist) {
  IPFilter f;
  f.allowLoopBack = allowLoopBack;
  f.allowHostInterfaceAddrs = allowHostInterfaceAddrs;
  // An empty setting gives an empty blacklist. A blank piece inside a list fails ParseCIDR, and so
  // does a trailing comma.
  if (blacklist.empty()) return f;
  for (std::size_t start = 0;;) {
    auto comma = blacklist.find(',', start);
    std::string_view piece =
        trimSpace(blacklist.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (auto ip = ParseIP(piece)) {
      // A bare address becomes a full-length network that contains only that address.
      f.blacklist.push_back(IPNet{*ip, ip->v4 ? 32 : 128});
    } else {
      auto net = ParseCIDR(piece);
      // The CIDR error is returned as is and names the offending piece.
      if (!net.ok()) return net.err;
      f.blacklist.push_back(net.value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

}  // namespace wp::hostport
