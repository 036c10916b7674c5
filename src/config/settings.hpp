#pragma once
// The process-wide settings store over one TOML file. Keys are dotted paths into
// tables ("tls.insecure"), matched without regard to letter case; values convert
// leniently to the type asked for. Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wp::config {

// The settings directory; "/opt/corvel/etc" unless WP_SETTINGS_DIR is set
// (development and tests only).
std::string SettingsDir();

// Reads <dir>/<first name>.toml and merges the rest; ends the process on failure.
void ReadSettings(const std::vector<std::string>& names);
// Replaces the store with the given TOML text (tests, the embedded demo).
// Returns an error text, or empty on success.
std::string LoadFromString(std::string_view toml_text, std::string file_name = {});
std::string GetConfigFileName();

bool IsSet(std::string_view key);
std::string GetString(std::string_view key);
std::string GetStringWithDefault(std::string_view key, std::string_view def);
bool GetBool(std::string_view key);
bool GetBoolWithDefault(std::string_view key, bool def);
std::int64_t GetInt(std::string_view key);
std::int64_t GetIntWithDefault(std::string_view key, std::int64_t def);
// No list for an absent key, an empty array, or a value that does not convert.
std::optional<std::vector<std::string>> GetStringSlice(std::string_view key);
// Every key in dotted lower-case form.
std::vector<std::string> AllKeys();

std::vector<std::uint16_t> GetCipherSuitesFromConfig(std::string_view key);
std::uint16_t convertCipherSuite(std::string_view name);
const std::vector<std::uint16_t>& DefaultCipherSuites();

// Lower-cases the text and keeps only the allowed characters (empty: the default set).
std::string StripInvalidChars(std::string_view text, std::string_view allowed = {});

}  // namespace wp::config
