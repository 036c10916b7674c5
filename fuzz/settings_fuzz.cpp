// The settings file: TOML text into the store, then every key read back through each
// typed getter the service uses, and the keys the service reads by name.
#include "config/settings.hpp"
#include "fuzz_common.hpp"

using namespace wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string err = config::LoadFromString(text, "fuzz.toml");
  if (!err.empty()) return 0;

  static const char* const kNamed[] = {"retry_interval", "tls.client.minVersion", "tls.client.cipherSuites",
                                       "shared.syslog_address", "verify_disk_mounts", "enable_ha_mode",
                                       "whitelisted_role_urls", "target_blacklist"};
  std::vector<std::string> keys = config::AllKeys();
  for (const char* k : kNamed) keys.emplace_back(k);
  for (const auto& k : keys) {
    (void)config::IsSet(k);
    (void)config::GetString(k);
    (void)config::GetStringWithDefault(k, "d");
    (void)config::GetBoolWithDefault(k, true);
    (void)config::GetIntWithDefault(k, 7);
    (void)config::GetStringSlice(k);
    (void)config::GetCipherSuitesFromConfig(k);
    (void)config::StripInvalidChars(config::GetString(k));
  }
  return 0;
}
