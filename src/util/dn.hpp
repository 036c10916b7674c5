#pragma once
// Distinguished-name texts such as "OU=Web Proxy gw1/CN=gw1" turned into a record.
// The record is library-neutral; dn_x509.hpp turns it into an OpenSSL name.
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wp::dn {

using ObjectIdentifier = std::vector<std::uint32_t>;

struct AttributeTypeAndValue {
  ObjectIdentifier Type;
  std::string Value;
  friend bool operator==(const AttributeTypeAndValue&, const AttributeTypeAndValue&) = default;
};

struct Name {
  std::vector<std::string> Country, Organization, OrganizationalUnit;
  std::vector<std::string> Locality, Province;
  std::vector<std::string> StreetAddress, PostalCode;
  std::string SerialNumber, CommonName;

  // Every attribute as parsed, in order.
  std::vector<AttributeTypeAndValue> Names;
};

// Dotted decimal identifier; every part must fit 32 bits unsigned.
// Fails with "Invalid x509 dn string".
Result<ObjectIdentifier> parseOIDIdString(std::string_view text);

// Splits `text` at `separator`; a piece ending with `escape` is joined with the next one
// (the escape replaced by the separator). Fails with "Invalid x509 dn string".
Result<Name> ParsePKIXName(std::string_view text, std::string_view separator, std::string_view escape);

// "2.5.4.3"
std::string to_string(const ObjectIdentifier& oid);

}  // namespace wp::dn
