/*
 * Table-driven checks of command-line parsing, the config path filter and the exact usage text.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

namespace {
using wp::app::Options;
using wp::app::ParseOptions;
using wp::app::ParseOutcome;

// Expected help is true in every row except "-help=false", so help is on by default. The "-v stop
// -bogus" row expects success, so parsing stops at the first non-flag word and never sees
// "-bogus".
TEST(Options, Parsing) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    bool help, run, reg, version;
    std::string config, error;
  } cases[] = {
      {{}, ParseOutcome::Ok, true, false, false, false, "", ""},
      {{"-run"}, ParseOutcome::Ok, true, true, false, false, "", ""},
      {{"--register", "-config", "x.toml"}, ParseOutcome::Ok, true, false, true, false, "x.toml", ""},
      {{"-config=y", "-run=false"}, ParseOutcome::Ok, true, false, false, false, "y", ""},
      {{"-help=false"}, ParseOutcome::Ok, false, false, false, false, "", ""},
      {{"-v", "stop", "-bogus"}, ParseOutcome::Ok, true, false, false, true, "", ""},
      {{"-h"}, ParseOutcome::Help, true, false, false, false, "", ""},
      {{"-bogus"}, ParseOutcome::Error, true, false, false, false, "", "flag provided but not defined: -bogus"},
      {{"-run=yes"}, ParseOutcome::Error, true, false, false, false, "", "invalid boolean value \"yes\" for -run: parse error"},
      {{"-config"}, ParseOutcome::Error, true, false, false, false, "", "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = ParseOptions(c.args, o);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // Flag values are compared only for Ok outcomes. After Help or Error, only the outcome and the
    // message are checked.
    if (c.outcome != ParseOutcome::Ok) continue;
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.run, c.run);
    EXPECT_EQ(o.reg, c.reg);
    // Either -version or -v satisfies the expected version flag.
    EXPECT_EQ(o.version || o.v, c.version);
    EXPECT_EQ(o.config, c.config);
  }
}

// Bare names, "./" names, and absolute paths that normalise into the settings directory are
// accepted and reduced to a base name without extension. Other directories, and relative paths
// with a directory such as "etc/proxy.toml", are refused.
TEST(Options, FilterPath) {
  struct Case {
    std::string in, name, error;
  } cases[] = {
      {"proxy.toml", "proxy", ""},
      {"proxy", "proxy", ""},
      {"proxy.conf", "proxy", ""},
      {"./proxy.toml", "proxy", ""},
      {"/opt/corvel/etc/proxy.toml", "proxy", ""},
      {"/opt/corvel/etc/../etc/proxy.toml", "proxy", ""},
      {"/tmp/proxy.toml", "", "The Web Proxy configuration file should be under /opt/corvel/etc"},
      {"etc/proxy.toml", "", "The Web Proxy configuration file should be under /opt/corvel/etc"},
      {".toml", "", "Filename should not be empty"},
  };
  // Clearing WP_SETTINGS_DIR makes filterPath use its built-in directory, which every accepted
  // case expects in r->dir.
  unsetenv("WP_SETTINGS_DIR");
  for (const auto& c : cases) {
    auto r = wp::app::filterPath(c.in);
    SCOPED_TRACE(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r->dir, "/opt/corvel/etc");
      EXPECT_EQ(r->name, c.name);
    } else {
      EXPECT_EQ(r.err.message(), c.error);
    }
  }
}

// Pins the whole text, including the trailing options heading that is followed by no options.
TEST(Options, UsageText) {
  EXPECT_EQ(wp::app::UsageText("web-proxy"),
            "\nUsage: web-proxy [COMMAND] [OPTION]\n\nPossible commands are:\n"
            "  -version:  show version number\n  -help:     show this help text\n"
            "  -register: register Corvel Web Proxy to server\n  -run:      start Corvel Web Proxy\n"
            "  -config:   use alternate config file\nPossible options are: \n");
}
}  // namespace
