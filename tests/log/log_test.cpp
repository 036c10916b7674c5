/*
 * Checks the standard-error logger: how level and trace come from the environment, which entries
 * each setting lets through, the caller prefix, message formatting and the session prefix.
 * Captured runs a callable under stderr capture and returns one string per written line with its
 * time stamp removed. Env sets or unsets both environment variables and re-reads them; its
 * destructor unsets them and re-reads again, so every case starts from the default settings.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <vector>

namespace wp::log {
namespace {

// Lines written to standard error, time stamps checked and removed.
std::vector<std::string> Captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // The stamp is a four-digit year, month and day separated by slashes, then the time and one
  // space.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    // Each piece keeps its own line feed; a last piece with no line feed runs to the end of the
    // output.
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
    start = nl == std::string::npos ? out.size() : nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      lines.push_back(m.suffix());
    } else {
      // A line feed inside a message leaves a line with no stamp of its own.
      lines.push_back("(unstamped)" + line);
    }
  }
  return lines;
}

class Env {
 public:
  // A null value unsets the variable, as in the first table row.
  Env(const char* level, const char* trace) {
    set("NOVU_LOG_LEVEL", level);
    set("NOVU_TRACE", trace);
    // The logger reads the variables only when this runs, so setting them alone changes nothing.
    InitFromEnvironment();
  }
  ~Env() {
    ::unsetenv("NOVU_LOG_LEVEL");
    ::unsetenv("NOVU_TRACE");
    // Re-reading after unsetting returns the logger to INFO and trace 0 for whatever runs next.
    InitFromEnvironment();
  }

 private:
  static void set(const char* k, const char* v) {
    if (v) ::setenv(k, v, 1);
    else ::unsetenv(k);
  }
};

TEST(Log, LevelAndTraceFromEnvironment) {
  struct Case { const char* level; const char* trace; int wantLevel; int wantTrace; };
  // Level names match only in exact uppercase, otherwise INFO is used. The trace value is taken
  // only when it is digits with at most one leading plus, as "+5" gives 5; negative, fractional,
  // spaced, doubly signed or overflowing text gives 0.
  const Case cases[] = {
      {nullptr, nullptr, INFO, 0},
      {"DEBUG", "10", DEBUG, 10},
      {"debug", "11", INFO, 0},
      {"WARNING", "-1", WARNING, 0},
      {"ERROR", "3.5", ERROR, 0},
      {"INFO ", "abc", INFO, 0},
      {"", "+5", INFO, 5},
      {"Info", "--5", INFO, 0},
      {"WARNING", "+-5", WARNING, 0},
      {"ERROR", " 5", ERROR, 0},
      {"INFO", "99999999999999999999", INFO, 0},
      {"INFO", "0", INFO, 0},
      {"INFO", "-0", INFO, 0},
  };
  for (const auto& c : cases) {
    Env env(c.level, c.trace);
    EXPECT_EQ(GetLevel(), c.wantLevel) << (c.level ? c.level : "(unset)");
    EXPECT_EQ(GetTraceLevel(), c.wantTrace) << (c.trace ? c.trace : "(unset)");
  }
}

TEST(Log, SetLoggingLevel) {
  Env env(nullptr, nullptr);
  SetLoggingLevel("ERROR");
  EXPECT_EQ(GetLevel(), ERROR);
  SetLoggingLevel("bogus");  // unknown names fall back to the environment: INFO when unset
  EXPECT_EQ(GetLevel(), INFO);
  ::setenv("NOVU_LOG_LEVEL", "WARNING", 1);
  // A lowercase name is unknown, so the level falls back to the environment's WARNING rather than
  // to DEBUG.
  SetLoggingLevel("debug");
  EXPECT_EQ(GetLevel(), WARNING);
  SetLoggingLevel("DEBUG");
  EXPECT_EQ(GetLevel(), DEBUG);
}

TEST(Log, WhichEntriesAreWritten) {
  // Each entry logs its own name; the table lists what reaches standard error.
  auto all = [] {
    Debugf("debug");
    Infof("info");
    Warningf("warning");
    Errorf("error");
    NOVUTrace(3, "t3");
    NOVUTrace(5, "t5");
    NOVUTrace(10, "t10");
  };
  struct Case { const char* level; const char* trace; std::vector<std::string> want; };
  // Trace entries print when their number is at most the trace setting; level 3 entries carry the
  // caller's file and line while 5 and 10 do not, and at DEBUG every level entry carries it.
  // Lowercase "debug" counts as unknown, and an empty trace gives 0.
  const Case cases[] = {
      {"WARNING", "0", {"[WARNING] warning\n", "[ERROR] error\n"}},
      {"ERROR", "5", {"[ERROR] error\n", "[3] log_test.cpp:LINE t3\n", "[5] t5\n"}},
      {"INFO", "10", {"[INFO] info\n", "[WARNING] warning\n", "[ERROR] error\n", "[3] log_test.cpp:LINE t3\n",
                      "[5] t5\n", "[10] t10\n"}},
      {"debug", "", {"[INFO] info\n", "[WARNING] warning\n", "[ERROR] error\n"}},
      {"DEBUG", "3", {"[DEBUG] log_test.cpp:LINE debug\n", "[INFO] log_test.cpp:LINE info\n",
                      "[WARNING] log_test.cpp:LINE warning\n", "[ERROR] log_test.cpp:LINE error\n",
                      "[3] log_test.cpp:LINE t3\n"}},
  };
  // Line numbers shift whenever this file is edited, so they are replaced before comparison.
  static const std::regex lineNo(R"(log_test\.cpp:\d+ )");
  for (const auto& c : cases) {
    Env env(c.level, c.trace);
    std::vector<std::string> got;
    for (auto& l : Captured(all)) got.push_back(std::regex_replace(l, lineNo, "log_test.cpp:LINE "));
    EXPECT_EQ(got, c.want) << c.level << " / " << c.trace;
  }
}

TEST(Log, CallerPrefixNamesTheCallingLine) {
  Env env("DEBUG", "0");
  // Infof is called from the lambda on the next line, so the expected number is one past this
  // line.
  int line = __LINE__ + 1;
  auto got = Captured([] { Infof("here"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "[INFO] log_test.cpp:" + std::to_string(line) + " here\n");
}

TEST(Log, MessageForms) {
  Env env("INFO", "5");
  struct Case { std::function<void()> fn; std::vector<std::string> want; };
  // A non-text argument prints as its value and an Error as its message; text with more arguments
  // is a printf-style format. A message that already ends in a line feed gets another one, leaving
  // an unstamped empty line, and the multiline trace writes each split piece, including the empty
  // one after the last line feed, as its own entry.
  const Case cases[] = {
      {[] { Infof(42); }, {"[INFO] 42\n"}},
      {[] { Errorf(Error::New("plain error")); }, {"[ERROR] plain error\n"}},
      {[] { Infof("100% sure"); }, {"[INFO] 100% sure\n"}},  // a lone text is not a format
      {[] { Infof("%d-%s", 7, "x"); }, {"[INFO] 7-x\n"}},
      {[] { Infof("Starting Corvel Web Proxy.."); }, {"[INFO] Starting Corvel Web Proxy..\n"}},
      {[] { Infof("ends\n"); }, {"[INFO] ends\n", "(unstamped)\n"}},
      {[] { NOVUTraceMultiline(5, "one\ntwo\n"); }, {"[5] one\n", "[5] two\n", "[5] \n"}},
      {[] { NOVUTraceMultiline(10, "hidden"); }, {}},
  };
  // Each case is captured separately, so a filtered entry, such as trace 10 under trace 5, yields
  // an empty list.
  for (const auto& c : cases) EXPECT_EQ(Captured(c.fn), c.want);
}

TEST(Log, ContextPrefixesDebugAndErrorLinesOnly) {
  Env env("INFO", "5");
  ContextData ctx;
  // The session id contains "%d" to show that context text is never read as a format.
  ctx.SessionID = "s%d1";
  ctx.Seal();
  ContextData empty;
  struct Case { std::function<void()> fn; std::vector<std::string> want; };
  // At this level only error entries get the session prefix; warning and info ignore the context
  // and an empty context adds nothing. Errorf with only a context writes the prefix without a
  // trailing space, while an empty context leaves "[ERROR] " with its space.
  const Case cases[] = {
      {[&] { Errorf(ctx, "failed %d", 3); }, {"[ERROR] [session=s%d1] failed 3\n"}},
      {[&] { Errorf(ctx, "lone"); }, {"[ERROR] [session=s%d1] lone\n"}},
      {[&] { Errorf(ctx); }, {"[ERROR] [session=s%d1]\n"}},
      {[&] { Warningf(ctx, "w %d", 1); }, {"[WARNING] w 1\n"}},
      {[&] { Infof(ctx, "i"); }, {"[INFO] i\n"}},
      {[&] { Errorf(empty, "no prefix"); }, {"[ERROR] no prefix\n"}},
      {[&] { Errorf(empty); }, {"[ERROR] \n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Captured(c.fn), c.want);

  // Raising the level inside Env's scope is undone by Env's destructor.
  SetLoggingLevel("DEBUG");
  auto got = Captured([&] { Debugf(ctx, "d"); });
  ASSERT_EQ(got.size(), 1u);
  // Debug entries put the caller prefix before the session prefix.
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\[DEBUG\] log_test\.cpp:\d+ \[session=s%d1\] d\n)"))) << got[0];
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  // EXPECT_EXIT runs Fatalf in a child process, which must exit with status 1 after writing the
  // fatal line to standard error.
  EXPECT_EXIT(Fatalf("fatal %d", 1), ::testing::ExitedWithCode(1), R"(\[FATAL\] fatal 1)");
}

}  // namespace
}  // namespace wp::log
