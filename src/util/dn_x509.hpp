#pragma once
// The distinguished-name record as an OpenSSL name, for certificate requests and
// forged certificates.
#include "util/dn.hpp"

#include <openssl/x509.h>

#include <memory>

namespace wp::dn {

struct X509NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameDeleter>;

// Built from the structured fields in the order country, province, locality, street
// address, postal code, organisation, organisational unit, common name, serial number;
// all values of one type share one set. Attributes of other types are not carried.
// Values are PrintableString when they fit its alphabet, UTF8String otherwise.
Result<X509NamePtr> ToX509Name(const Name& name);

}  // namespace wp::dn
