/*
 * Tests ParsePKIXName and ToX509Name. ParsePKIXName splits distinguished-name text on a given
 * separator with a given escape character, maps short names or dotted OIDs to attribute types, and
 * fills both typed fields and the ordered Names list. ToX509Name turns that result into an OpenSSL
 * X509_NAME.
 */
#include "util/dn.hpp"

#include <gtest/gtest.h>

namespace wp::dn {
namespace {

using Strings = std::vector<std::string>;

// An escaped separator becomes part of the value, values may hold '=' and blanks, and dotted OIDs
// work like short names. A backslash is dropped only when it comes before the separator. Text
// ending in a lone backslash parses with no attributes at all.
TEST(DN, ParsesExamples) {
  struct Case {
    std::string text;
    Strings ou;
    std::string cn;
    std::size_t attributes;
  };
  const Case cases[] = {
      {"OU=Web Proxy gw1/CN=gw1", {"Web Proxy gw1"}, "gw1", 2},
      {"OU=a\\/b/CN=c", {"a/b"}, "c", 2},
      {"2.5.4.3=x", {}, "x", 1},
      {"CN=a=b", {}, "a=b", 1},
      {"CN=x\\", {}, "", 0},
      {"CN= spaced value ", {}, " spaced value ", 1},
      {"OU=a\\/b\\/c", {"a/b/c"}, "", 1},
      {"OU=a\\b/CN=c", {"a\\b"}, "c", 2},  // a backslash not before the separator stays
      {"CN=", {}, "", 1},
  };
  for (const auto& c : cases) {
    auto r = ParsePKIXName(c.text, "/", "\\");
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.err.message();
    EXPECT_EQ(r->OrganizationalUnit, c.ou) << c.text;
    EXPECT_EQ(r->CommonName, c.cn) << c.text;
    EXPECT_EQ(r->Names.size(), c.attributes) << c.text;
  }
}

// Each of these fails with the same message. The causes are lowercase or unknown names, empty text
// or empty segments, a blank before '=', an empty type, and OID arcs that are empty, negative or
// above 4294967295, the largest 32-bit value.
TEST(DN, Rejects) {
  for (const char* text : {"cn=x", "", "/CN=x", "CN=x/", "2.5.4.4294967296=x", "2.5..4=x", "2.5.4.-1=x",
                           "X=y", "CN=a/nothing", "=x", "2.5.4.3 =x"}) {
    auto r = ParsePKIXName(text, "/", "\\");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.err.message(), "Invalid x509 dn string") << text;
  }
}

// List fields gather every occurrence in order, while SerialNumber and CommonName keep only the
// last one. Names keeps all 15 attributes in input order. The first CN therefore sits at index 10,
// after C, two O, OU, L, ST, streetAddress, postalCode and two serialNumber entries.
TEST(DN, FillsStructuredFieldsInOrder) {
  auto r = ParsePKIXName(
      "C=DE/O=Org1/O=Org2/OU=Unit/L=Town/ST=State/streetAddress=Main 1/postalCode=12345/"
      "serialNumber=S1/serialNumber=S2/CN=a/CN=b/emailAddress=x@example.test/DC=example/1.2.3.4294967295=raw",
      "/", "\\");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r->Country, Strings{"DE"});
  EXPECT_EQ(r->Organization, (Strings{"Org1", "Org2"}));
  EXPECT_EQ(r->OrganizationalUnit, Strings{"Unit"});
  EXPECT_EQ(r->Locality, Strings{"Town"});
  EXPECT_EQ(r->Province, Strings{"State"});
  EXPECT_EQ(r->StreetAddress, Strings{"Main 1"});
  EXPECT_EQ(r->PostalCode, Strings{"12345"});
  EXPECT_EQ(r->SerialNumber, "S2");
  EXPECT_EQ(r->CommonName, "b");
  ASSERT_EQ(r->Names.size(), 15u);
  EXPECT_EQ(to_string(r->Names[10].Type), "2.5.4.3");
  EXPECT_EQ(r->Names[10].Value, "a");
  EXPECT_EQ(r->Names[11].Value, "b");
  EXPECT_EQ(to_string(r->Names[12].Type), "1.2.840.113549.1.9.1");
  EXPECT_EQ(to_string(r->Names[13].Type), "0.9.2342.19200300.100.1.25");
  EXPECT_EQ(to_string(r->Names[14].Type), "1.2.3.4294967295");
}

TEST(DN, ShortNameTable) {
  struct Case { const char* name; const char* oid; };
  const Case cases[] = {
      {"CN", "2.5.4.3"}, {"SN", "2.5.4.4"}, {"serialNumber", "2.5.4.5"}, {"C", "2.5.4.6"},
      {"L", "2.5.4.7"}, {"ST", "2.5.4.8"}, {"streetAddress", "2.5.4.9"}, {"O", "2.5.4.10"},
      {"OU", "2.5.4.11"}, {"title", "2.5.4.12"}, {"postalCode", "2.5.4.17"}, {"GN", "2.5.4.42"},
      {"initials", "2.5.4.43"}, {"generationQualifier", "2.5.4.44"}, {"dnQualifier", "2.5.4.46"},
      {"pseudonym", "2.5.4.65"}, {"DC", "0.9.2342.19200300.100.1.25"},
      {"emailAddress", "1.2.840.113549.1.9.1"}, {"userid", "0.9.2342.19200300.100.1.1"},
  };
  for (const auto& c : cases) {
    auto r = ParsePKIXName(std::string(c.name) + "=v", "/", "\\");
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(r->Names.size(), 1u);
    EXPECT_EQ(to_string(r->Names[0].Type), c.oid) << c.name;
  }
}

// The separator is a parameter, and escaping it keeps the comma inside the organisation value.
TEST(DN, OtherSeparator) {
  auto r = ParsePKIXName("O=a\\, b,CN=c", ",", "\\");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Organization, Strings{"a, b"});
  EXPECT_EQ(r->CommonName, "c");
}

}  // namespace
}  // namespace wp::dn

#include "util/dn_x509.hpp"

namespace wp::dn {
namespace {

// X509_NAME_oneline writes at most 512 bytes here, so longer names come back cut.
std::string oneLine(X509_NAME* n) {
  char buf[512];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

// The entries come out as C, O, OU, CN even though the input lists them the other way round. SN is
// not carried over, and the two O values share one multi-valued set. The value gw1 is stored as a
// PrintableString, while the value with umlaut bytes and an underscore becomes a UTF8String.
TEST(DN, ToX509Name) {
  auto r = ParsePKIXName("CN=gw1/OU=Web Proxy gw1/O=A/O=B/SN=dropped/C=DE", "/", "\\");
  ASSERT_TRUE(r.ok());
  auto n = ToX509Name(*r);
  ASSERT_TRUE(n.ok()) << n.err.message();
  EXPECT_EQ(oneLine(n->get()), "/C=DE/O=A+O=B/OU=Web Proxy gw1/CN=gw1");
  ASSERT_EQ(X509_NAME_entry_count(n->get()), 5);
  // Both organisations share one set.
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(n->get(), 1)), X509_NAME_ENTRY_set(X509_NAME_get_entry(n->get(), 2)));
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n->get(), 4))), V_ASN1_PRINTABLESTRING);

  auto u = ParsePKIXName("CN=gr\xC3\xBC\xC3\x9F" "e_x", "/", "\\");
  ASSERT_TRUE(u.ok());
  auto un = ToX509Name(*u);
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(un->get(), 0))), V_ASN1_UTF8STRING);
}

}  // namespace
}  // namespace wp::dn
