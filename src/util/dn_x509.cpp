/*
 * Converts the Name record into an OpenSSL X509_NAME. The typed fields are added in a fixed order,
 * each field's values forming one multi-valued RDN, and each value is encoded as PrintableString
 * or UTF8String depending on its characters. The returned pointer owns the name and frees it.
 */
#include "util/dn_x509.hpp"

#include <openssl/objects.h>

#include <climits>

namespace wp::dn {

namespace {

bool isPrintable(unsigned char c) {
  // '*' and '&' are not in the PrintableString alphabet, but widely used certificates
  // carry them that way and peers expect it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
         c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' ||
         c == '?' || c == '*' || c == '&';
}

// A single character outside the alphabet, any non-ASCII byte included, makes the whole value
// UTF8String.
int stringType(const std::string& v) {
  for (unsigned char c : v)
    if (!isPrintable(c)) return V_ASN1_UTF8STRING;
  return V_ASN1_PRINTABLESTRING;
}

Error addSet(X509_NAME* out, int nid, const std::vector<std::string>& values) {
  bool first = true;
  for (const auto& v : values) {
    if (v.size() > static_cast<std::size_t>(INT_MAX)) return Error::New("distinguished name value too long");
    // loc -1 appends at the end. set 0 starts a new RDN for the first value and -1 joins each
    // later value to it, so OU {"a","b"} becomes one RDN holding two OUs.
    if (X509_NAME_add_entry_by_NID(out, nid, stringType(v), reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, first ? 0 : -1) != 1)
      return Error::New("cannot build distinguished name");
    first = false;
  }
  return {};
}

}  // namespace

Result<X509NamePtr> ToX509Name(const Name& name) {
  X509NamePtr out(X509_NAME_new());
  if (!out) return Error::New("cannot build distinguished name");
  // Empty fields add nothing, so an all-empty Name gives an empty X509_NAME rather than an error.
  const std::pair<int, std::vector<std::string>> sets[] = {
      {NID_countryName, name.Country},
      {NID_stateOrProvinceName, name.Province},
      {NID_localityName, name.Locality},
      {NID_streetAddress, name.StreetAddress},
      {NID_postalCode, name.PostalCode},
      {NID_organizationName, name.Organization},
      {NID_organizationalUnitName, name.OrganizationalUnit},
      {NID_commonName, name.CommonName.empty() ? std::vector<std::string>{} : std::vector{name.CommonName}},
      {NID_serialNumber, name.SerialNumber.empty() ? std::vector<std::string>{} : std::vector{name.SerialNumber}},
  };
  for (const auto& [nid, values] : sets)
    if (Error err = addSet(out.get(), nid, values)) return err;
  return out;
}

}  // namespace wp::dn
