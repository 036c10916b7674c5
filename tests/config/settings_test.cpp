/*
 * Tests the process-wide settings loaded from TOML. The lenient getters convert between types,
 * defaults apply only to absent keys, and key lookup ignores letter case. The file also covers
 * cipher-suite name lists and StripInvalidChars. ReadSettings reads the files named in
 * WP_SETTINGS_DIR; those cases run in child processes because it keeps global state and exits on
 * bad input.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace wp::config {
namespace {

using Slice = std::optional<std::vector<std::string>>;

class Settings : public ::testing::Test {
 protected:
  void Load(const std::string& toml) { ASSERT_EQ(LoadFromString(toml), "") << toml; }
  // Leaves an empty config behind so later tests start from no settings.
  void TearDown() override { LoadFromString(""); }
};

// Lists: a text is split into whitespace words and array elements are stringified. Ints: signed
// text is parsed, floats are truncated (2.9 becomes 2), and out-of-range or partly numeric values
// give 0. Bools: "yes" is false but "T" is true, and any non-zero number is true. Strings: a table
// gives "", and 1e20 is printed in full digits.
TEST_F(Settings, LenientConversions) {
  Load(R"(
whitelisted_global_urls = []
whitelisted_role_urls = ""
blacklisted_urls = "a b"
mixed = ["x", 1, true, 2.5]
retry_interval = "30"
frac = 2.9
big = 1e30
huge_text = 1e20
neg = "-7"
plus = "+8"
bad_int = "12abc"
flag_int = true
enable_ha_mode = "yes"
one = 1
t_upper = "T"
zero_text = "0"
zero_float = 0.0
num_text = 5
bool_text = false
float_text = 1.5
table_value = { a = 1 }
)");
  // Lists: an empty array is no list; a text, even empty, is a list of its words.
  EXPECT_EQ(GetStringSlice("whitelisted_global_urls"), std::nullopt);
  EXPECT_EQ(GetStringSlice("whitelisted_role_urls"), Slice(std::vector<std::string>{}));
  EXPECT_EQ(GetStringSlice("blacklisted_urls"), Slice({"a", "b"}));
  EXPECT_EQ(GetStringSlice("mixed"), Slice({"x", "1", "true", "2.5"}));
  EXPECT_EQ(GetStringSlice("absent"), std::nullopt);
  EXPECT_EQ(GetStringSlice("one"), std::nullopt);

  struct IntCase {
    const char* key;
    std::int64_t want;
  };
  for (const auto& c : std::vector<IntCase>{{"retry_interval", 30},
                                            {"frac", 2},
                                            {"big", 0},
                                            {"neg", -7},
                                            {"plus", 8},
                                            {"bad_int", 0},
                                            {"flag_int", 1},
                                            {"blacklisted_urls", 0},
                                            {"absent", 0}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetInt(c.key), c.want);
  }

  struct BoolCase {
    const char* key;
    bool want;
  };
  for (const auto& c : std::vector<BoolCase>{{"enable_ha_mode", false},
                                             {"one", true},
                                             {"t_upper", true},
                                             {"zero_text", false},
                                             {"zero_float", false},
                                             {"frac", true},
                                             {"absent", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetBool(c.key), c.want);
  }

  struct TextCase {
    const char* key;
    const char* want;
  };
  for (const auto& c : std::vector<TextCase>{{"num_text", "5"},
                                             {"bool_text", "false"},
                                             {"float_text", "1.5"},
                                             {"huge_text", "100000000000000000000"},
                                             {"table_value", ""},
                                             {"absent", ""}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetString(c.key), c.want);
  }
}

// Values that are present but false, 0 or empty beat the defaults; only a missing key falls back.
TEST_F(Settings, DefaultsApplyOnlyToAbsentKeys) {
  Load("corvel_extender_service_enabled = false\nretry_interval = 0\nweb_proxy_name = \"\"\n");
  EXPECT_FALSE(GetBoolWithDefault("corvel_extender_service_enabled", true));
  EXPECT_EQ(GetIntWithDefault("retry_interval", 300), 0);
  EXPECT_EQ(GetStringWithDefault("web_proxy_name", "dflt"), "");
  Load("");
  EXPECT_TRUE(GetBoolWithDefault("corvel_extender_service_enabled", true));
  EXPECT_EQ(GetIntWithDefault("retry_interval", 300), 300);
  EXPECT_EQ(GetStringWithDefault("web_proxy_name", "dflt"), "dflt");
}

// Table names and keys are both case-folded. IsSet is true for a key holding an empty array.
TEST_F(Settings, KeysIgnoreLetterCase) {
  Load("API_CA_CRT = \"pem\"\n[SHARED]\nSyslog_Address = \"127.0.0.1:514\"\n[tls.Client]\ncipherSuites = []\n");
  EXPECT_EQ(GetString("shared.syslog_address"), "127.0.0.1:514");
  EXPECT_EQ(GetString("Shared.SYSLOG_ADDRESS"), "127.0.0.1:514");
  EXPECT_EQ(GetString("api_ca_crt"), "pem");
  EXPECT_TRUE(IsSet("tls.client.ciphersuites"));
  EXPECT_FALSE(IsSet("tls.client.other"));
}

// Names are looked up exactly as written, in any letter case. Unknown names are skipped and
// duplicates kept. When nothing usable is left, as with an empty array, the default list is
// returned.
TEST_F(Settings, CipherSuites) {
  const std::vector<std::uint16_t> dflt = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
  EXPECT_EQ(DefaultCipherSuites(), dflt);
  struct Case {
    const char* name;
    std::string toml;
    std::vector<std::uint16_t> want;
  };
  const Case cases[] = {
      {"duplicates stay, unknown skipped",
       "[tls.client]\ncipherSuites = ['TLS_RSA_WITH_AES_128_CBC_SHA', 'bogus', 'TLS_RSA_WITH_AES_128_CBC_SHA']\n",
       {0x002F, 0x002F}},
      {"letter case matters", "[tls.client]\ncipherSuites = ['tls_rsa_with_aes_128_cbc_sha']\n", dflt},
      {"words of a text", "[tls.client]\ncipherSuites = 'TLS_AES_128_GCM_SHA256 TLS_FALLBACK_SCSV'\n", {0x1301, 0x5600}},
      {"empty list", "[tls.client]\ncipherSuites = []\n", dflt},
      {"absent", "", dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.toml);
    EXPECT_EQ(GetCipherSuitesFromConfig("tls.client.cipherSuites"), c.want);
  }
  EXPECT_EQ(convertCipherSuite("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"), 0xC02C);
  EXPECT_EQ(convertCipherSuite("TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"), 0xCCA8);
  EXPECT_EQ(convertCipherSuite(""), 0);
}

// Letters are lowered and underscores and non-ASCII bytes dropped, while digits and '-' survive by
// default. A non-empty allowed set keeps only its own characters, so "CAB-d" becomes "cab".
TEST(StripInvalidChars, Table) {
  struct Case {
    const char* text;
    const char* allowed;
    const char* want;
  };
  const Case cases[] = {
      {"Web_Proxy-01", "", "webproxy-01"},
      {"CAB-d", "abc", "cab"},
      {"Sales", "", "ale"},
      {"Zz\xc3\xa9\xff-9", "", "zz-9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StripInvalidChars(c.text, c.allowed), c.want);
  }
}

// ReadSettings keeps a process-wide list of names, so every case runs in a child.
class ReadSettingsFiles : public ::testing::Test {
 protected:
  // Writes three files: two valid ones with overlapping keys in different letter case, and one
  // that is not TOML. WP_SETTINGS_DIR is pointed at them.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "settings_test_dir";
    std::filesystem::create_directories(dir_);
    Write("main", "retry_interval = 10\n[shared]\nsyslog_protocol = \"udp\"\n");
    Write("extra", "RETRY_INTERVAL = 20\n[Shared]\nsyslog_address = \"127.0.0.1:514\"\n");
    Write("broken", "this is = = not toml\n");
    setenv("WP_SETTINGS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("WP_SETTINGS_DIR"); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name + ".toml") << text; }
  std::string dir_;
};

// Files are read in list order and an empty name is skipped. The repeated "main" does not override
// "extra", so the config file name reported is extra.toml. Tables are merged across files
// case-insensitively, and exit code 3 marks a failed check in the child.
TEST_F(ReadSettingsFiles, LaterFilesOverrideEarlierOnes) {
  EXPECT_EXIT(
      {
        ReadSettings({"main", "", "extra", "main"});
        bool ok = GetInt("retry_interval") == 20 && GetString("shared.syslog_protocol") == "udp" &&
                  GetString("shared.syslog_address") == "127.0.0.1:514" &&
                  GetConfigFileName() == dir_ + "/extra.toml";
        // A second call rebuilds from every name seen so far.
        ReadSettings({});
        ok = ok && GetInt("retry_interval") == 20;
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A missing or unparsable file makes the process exit with code 1, after a timestamped FATAL ERROR
// line naming the file. An empty name list only logs a notice and leaves the settings empty.
TEST_F(ReadSettingsFiles, UnreadableFilesEndTheProcess) {
  EXPECT_EXIT(ReadSettings({"missing"}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\*\\*\\* FATAL ERROR .*missing.* Server stopped \\*\\*\\*");
  EXPECT_EXIT(ReadSettings({"main", "broken"}), ::testing::ExitedWithCode(1), "\\*\\*\\* FATAL ERROR .*broken.*\\*\\*\\*");
  EXPECT_EXIT(
      {
        ReadSettings({});
        std::exit(GetConfigFileName().empty() && !IsSet("retry_interval") ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "No config file given, running with empty settings!");
}

}  // namespace
}  // namespace wp::config
