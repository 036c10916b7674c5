// Distinguished-name texts ("OU=Web Proxy gw1/CN=gw1") into the name record and on
// into an OpenSSL name, as enrolment does with the configured subject.
#include "fuzz_common.hpp"
#include "util/dn.hpp"
#include "util/dn_x509.hpp"

using namespace wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte picks the separator and escape; the service uses "/" and "\".
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"/", "\\"}, {",", "\\"}, {"/", ""}, {"//", "\\\\"}};
  const auto& form = kForms[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto name = dn::ParsePKIXName(text, form.first, form.second);
  if (!name.ok()) return 0;
  for (const auto& atv : name.value.Names) {
    std::string dotted = dn::to_string(atv.Type);
    auto back = dn::parseOIDIdString(dotted);
    fuzz::Check(back.ok() && back.value == atv.Type, "object identifier text does not parse back");
  }
  auto x = dn::ToX509Name(name.value);
  (void)x;

  (void)dn::parseOIDIdString(text);
  return 0;
}
