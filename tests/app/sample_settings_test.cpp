// The shipped sample settings file and the README settings table describe the same keys
// with the same defaults, and the sample is valid for the settings loader.
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;

// WP_SOURCE_DIR takes precedence. Otherwise the root is three levels above this file's
// compile-time path.
fs::path SourceRoot() {
  if (const char* dir = std::getenv("WP_SOURCE_DIR"); dir && *dir) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  // A missing file fails the test but still returns an empty string, so later assertions also
  // report the failure.
  EXPECT_TRUE(in) << "cannot open " << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  // Trims spaces and tabs only. An all-blank cell becomes empty.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

struct Row {
  std::string key, type, def;  // key in lower case
};

// Rows of the table under "## Settings" whose first cell is one backticked key.
std::map<std::string, Row> ReadmeSettings(const std::string& readme) {
  std::map<std::string, Row> rows;
  std::istringstream in(readme);
  std::string line;
  bool inSection = false;
  // A row must be exactly a backticked key followed by two more cells: type and default. Rows with
  // more cells or unquoted keys are skipped.
  static const std::regex row(R"(^\|\s*`([A-Za-z_][A-Za-z0-9_.]*)`\s*\|([^|]*)\|([^|]*)\|\s*$)");
  while (std::getline(in, line)) {
    // Any "## " heading ends the section unless it is exactly "## Settings". Deeper headings such
    // as "### " do not match and leave it as it is.
    if (line.rfind("## ", 0) == 0) inSection = line == "## Settings";
    std::smatch m;
    if (inSection && std::regex_match(line, m, row)) {
      // Keys are lower-cased so they compare with the loader's keys. A repeated key keeps its last
      // row.
      std::string key = Lower(m[1]);
      rows[key] = Row{key, Trim(m[2]), Trim(m[3])};
    }
  }
  return rows;
}

// The sample with every commented-out assignment ("#key = value") made live.
std::string Uncommented(const std::string& sample) {
  // Only "#key = ..." lines come alive, so "# port = 8080" becomes "port = 8080". Prose comments
  // stay commented out.
  static const std::regex assignment(R"(^#\s*([A-Za-z_][A-Za-z0-9_.]*\s*=.*)$)");
  std::istringstream in(sample);
  std::string line, out;
  while (std::getline(in, line)) {
    std::smatch m;
    out += std::regex_match(line, m, assignment) ? std::string(m[1]) : line;
    out += '\n';
  }
  return out;
}

// Leaf keys of the loaded store (tables themselves left out).
std::set<std::string> LeafKeys() {
  auto all = wp::config::AllKeys();
  std::set<std::string> keys(all.begin(), all.end()), leaves;
  for (const auto& k : keys) {
    // In sorted order a table's children usually follow it directly. A key is kept as a leaf when
    // the next key does not start with it plus a dot, so "a" before "a.b" is dropped and "a.b" is
    // kept.
    auto next = keys.upper_bound(k);
    if (next == keys.end() || next->rfind(k + ".", 0) != 0) leaves.insert(k);
  }
  return leaves;
}

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& k : s) out += (out.empty() ? "" : ", ") + k;
  return out;
}

class SampleSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    readme_ = ReadmeSettings(ReadFile(SourceRoot() / "README.md"));
    sample_ = ReadFile(SourceRoot() / "packaging" / "web-proxy-config.toml.sample");
    // Requiring more than 40 rows means a table that failed to parse fails here, rather than
    // making the comparisons pass with nothing to compare.
    ASSERT_GT(readme_.size(), 40u) << "settings table not found in README.md";
  }
  // Loading an empty string resets the shared settings store before the next test.
  void TearDown() override { wp::config::LoadFromString(""); }

  std::map<std::string, Row> readme_;
  std::string sample_;
};

TEST_F(SampleSettings, KeysMatchReadmeTable) {
  ASSERT_EQ(wp::config::LoadFromString(sample_), "") << "the sample as shipped must load";
  // The commented-out values, all loaded together, must also form a valid file.
  ASSERT_EQ(wp::config::LoadFromString(Uncommented(sample_)), "") << "every commented value must be valid too";
  std::set<std::string> sample = LeafKeys(), table;
  for (const auto& [k, r] : readme_) table.insert(k);

  std::set<std::string> onlySample, onlyTable;
  std::set_difference(sample.begin(), sample.end(), table.begin(), table.end(),
                      std::inserter(onlySample, onlySample.end()));
  std::set_difference(table.begin(), table.end(), sample.begin(), sample.end(),
                      std::inserter(onlyTable, onlyTable.end()));
  EXPECT_TRUE(onlySample.empty()) << "in the sample, missing from the README table: " << Join(onlySample);
  EXPECT_TRUE(onlyTable.empty()) << "in the README table, missing from the sample: " << Join(onlyTable);
}

// A commented-out line shows the default: it must read as the README's default.
TEST_F(SampleSettings, CommentedValuesAreTheDefaults) {
  ASSERT_EQ(wp::config::LoadFromString(sample_), "");
  std::set<std::string> live = LeafKeys();
  ASSERT_EQ(wp::config::LoadFromString(Uncommented(sample_)), "");

  static const std::regex leadingInt(R"(^(-?[0-9]+)\b.*)");
  int checked = 0;
  for (const auto& [key, row] : readme_) {
    // Only keys that are commented out in the shipped sample are checked, because live keys may
    // hold non-default values. README keys that are not set after uncommenting are skipped.
    if (live.count(key) || !wp::config::IsSet(key)) continue;
    std::smatch m;
    if (row.def == "true" || row.def == "false") {
      EXPECT_EQ(wp::config::GetBool(key), row.def == "true") << key;
    } else if (std::regex_match(row.def, m, leadingInt)) {
      EXPECT_EQ(wp::config::GetInt(key), std::stoll(m[1])) << key;
    } else if (row.def == "empty" && row.type.rfind("text", 0) == 0) {
      EXPECT_EQ(wp::config::GetString(key), "") << key;
    } else {
      continue;
    }
    ++checked;
  }
  // Requiring more than 30 comparisons keeps a change in the README's format from silently
  // skipping most keys.
  EXPECT_GT(checked, 30);
}

}  // namespace
