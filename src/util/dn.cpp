/*
 * Parses distinguished-name text into the Name record. The text is split on a caller-chosen
 * separator, where a piece ending in the escape is rejoined with the next one. Each element is
 * then cut at its first '=', and its type is mapped from a short name to a dotted OID; an unknown
 * type must itself be a dotted OID. Finally, the standard X.520 attributes are copied into the
 * typed fields. Every parse failure returns the same shared "Invalid x509 dn string" error.
 */
#include "util/dn.hpp"

#include <array>
#include <utility>

namespace wp::dn {

namespace {

// One static Error is reused, so every failure shares a single impl and Error::Is can recognise it
// by identity.
const Error& invalidDN() {
  static const Error e = Error::New("Invalid x509 dn string");
  return e;
}

struct ShortName {
  std::string_view name;
  std::string_view oid;
};

// Short names match case-sensitively, so "cn" is not found and then fails as a non-numeric OID.
constexpr std::array<ShortName, 19> kShortNames = {{
    {"CN", "2.5.4.3"},
    {"SN", "2.5.4.4"},
    {"serialNumber", "2.5.4.5"},
    {"C", "2.5.4.6"},
    {"L", "2.5.4.7"},
    {"ST", "2.5.4.8"},
    {"streetAddress", "2.5.4.9"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"title", "2.5.4.12"},
    {"postalCode", "2.5.4.17"},
    {"GN", "2.5.4.42"},
    {"initials", "2.5.4.43"},
    {"generationQualifier", "2.5.4.44"},
    {"dnQualifier", "2.5.4.46"},
    {"pseudonym", "2.5.4.65"},
    {"DC", "0.9.2342.19200300.100.1.25"},
    {"emailAddress", "1.2.840.113549.1.9.1"},
    {"userid", "0.9.2342.19200300.100.1.1"},
}};

bool isX520(const ObjectIdentifier& oid, std::uint32_t last) {
  return oid.size() == 4 && oid[0] == 2 && oid[1] == 5 && oid[2] == 4 && oid[3] == last;
}

// Empty input yields one empty piece, and adjacent separators yield empty pieces, so "a..b" split
// at "." gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    out.push_back(text);
    return out;
  }
  for (std::size_t start = 0;;) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

}  // namespace

// Empty parts fail, so "", "2..5" and a trailing "." are rejected. The bound is checked after each
// digit, so "4294967296" fails before the value can overflow.
Result<ObjectIdentifier> parseOIDIdString(std::string_view text) {
  ObjectIdentifier oid;
  for (std::string_view part : split(text, ".")) {
    if (part.empty()) return invalidDN();
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return invalidDN();
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > 0xffffffffULL) return invalidDN();
    }
    oid.push_back(static_cast<std::uint32_t>(v));
  }
  return oid;
}

Result<Name> ParsePKIXName(std::string_view text, std::string_view separator, std::string_view escape) {
  std::vector<std::string> elements;
  std::string pending;
  for (std::string_view piece : split(text, separator)) {
    // With separator "/" and escape "\", the text "O=A\/B/CN=x" splits into "O=A\", "B" and
    // "CN=x", which are rejoined as "O=A/B" and "CN=x".
    if (!escape.empty() && piece.ends_with(escape)) {
      pending.append(piece.substr(0, piece.size() - 1));
      pending.append(separator);
    } else {
      pending.append(piece);
      elements.push_back(std::move(pending));
      pending.clear();
    }
  }
  // An escaped last piece has nothing to join with and is dropped.

  Name name;
  for (const std::string& element : elements) {
    auto eq = element.find('=');
    // An empty piece has no '=' and fails here, so empty text and a trailing separator such as
    // "CN=x/" are errors.
    if (eq == std::string::npos) return invalidDN();
    // The type is not trimmed, so " CN" fails. The value runs from the first '=' to the end and
    // may itself contain '='.
    std::string_view type = std::string_view(element).substr(0, eq);
    std::string_view oidText = type;
    for (const auto& s : kShortNames) {
      if (s.name == type) {
        oidText = s.oid;
        break;
      }
    }
    auto oid = parseOIDIdString(oidText);
    if (!oid.ok()) return oid.err;
    name.Names.push_back({std::move(oid.value), element.substr(eq + 1)});
  }

  // A repeated common name or serial number keeps the last value. Attributes outside the list
  // below, such as DC or email, stay only in Names.
  for (const auto& atv : name.Names) {
    const auto& t = atv.Type;
    const std::string& v = atv.Value;
    if (isX520(t, 6)) name.Country.push_back(v);
    else if (isX520(t, 10)) name.Organization.push_back(v);
    else if (isX520(t, 11)) name.OrganizationalUnit.push_back(v);
    else if (isX520(t, 7)) name.Locality.push_back(v);
    else if (isX520(t, 8)) name.Province.push_back(v);
    else if (isX520(t, 9)) name.StreetAddress.push_back(v);
    else if (isX520(t, 17)) name.PostalCode.push_back(v);
    else if (isX520(t, 3)) name.CommonName = v;
    else if (isX520(t, 5)) name.SerialNumber = v;
  }
  return name;
}

// An empty identifier gives an empty string.
std::string to_string(const ObjectIdentifier& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(oid[i]);
  }
  return out;
}

}  // namespace wp::dn
