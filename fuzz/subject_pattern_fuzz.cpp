// Certificate subject patterns of the verification exceptions, matched against a
// subject built from a second text; the target name's checks (Punycode, the legacy
// common-name rule). Input: pattern NUL subject NUL server name.
#include <openssl/x509.h>

#include "bump/upstream_tls.hpp"
#include "config/glob.hpp"
#include "fuzz_common.hpp"
#include "util/dn.hpp"
#include "util/dn_x509.hpp"

using namespace wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::SplitNul(data, size, 3);
  parts.resize(3);
  const std::string& patternText = parts[0];
  const std::string& subjectText = parts[1];
  const std::string& serverName = parts[2];

  auto pattern = bump::parseCertSubjectPattern(patternText);
  auto ex = bump::CertExceptions::Parse({serverName}, {patternText});
  fuzz::Check(ex.ok() == (pattern.ok() && config::Glob::Compile(serverName).valid()),
              "exception list and single patterns disagree");

  auto subj = dn::ParsePKIXName(subjectText, "/", "\\");
  if (subj.ok()) {
    auto name = dn::ToX509Name(subj.value);
    if (name.ok() && name.value) {
      if (pattern.ok()) (void)bump::matchCertSubject(pattern.value, name.value.get());
      (void)bump::verifyCertSubjectCN(serverName, name.value.get());
    }
  }

  auto ascii = bump::PunycodeToASCII(serverName);
  if (ascii.ok()) {
    for (unsigned char c : ascii.value) fuzz::Check(c < 0x80, "Punycode result is not ASCII");
    auto twice = bump::PunycodeToASCII(ascii.value);
    fuzz::Check(twice.ok() && twice.value == ascii.value, "Punycode of an ASCII name changed it");
  }
  (void)bump::wildcardMatch(patternText, serverName);
  return 0;
}
