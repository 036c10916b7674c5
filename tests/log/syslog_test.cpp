/*
 * Checks the syslog writers byte for byte: DialSyslog over UDP, TCP and local Unix sockets, the
 * CEF writer from ceflogger::Dial, and the two time formats. The fixture pins TZ to UTC and gives
 * the writers a clock hook that always returns kFixed, so every record has a known header; the
 * same hooks carry the local socket paths a writer tries. Each test gets its own temporary
 * directory, named from the process id and a counter, and TearDown restores TZ and removes that
 * directory.
 */
#include "log/syslog.hpp"

#include "log/listeners.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace wp::log {
namespace {

using testing::LoopbackListener;
using testing::UnixListener;

// 2026-03-02 04:05:06 UTC.
const auto kFixed = std::chrono::system_clock::from_time_t(1772424306);

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // TZ is saved, possibly as absent, so TearDown can restore the caller's zone exactly.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    hooks_.now = [] { return kFixed; };
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    host_ = buf;
    pid_ = std::to_string(::getpid());
    // The static counter gives each test in this process a fresh directory.
    dir_ = std::filesystem::temp_directory_path() / ("wp-syslog-" + pid_ + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    std::filesystem::remove_all(dir_);
  }

  SyslogHooks hooks_;
  std::string host_, pid_;
  std::filesystem::path dir_;
  std::optional<std::string> savedTz_;
  static inline int counter_ = 0;
};

TEST_F(SyslogTest, TimeForms) {
  EXPECT_EQ(FormatRFC3339(kFixed), "2026-03-02T04:05:06Z");
  // The stamp form pads a one-digit day with a space and has no year or zone.
  EXPECT_EQ(FormatStamp(kFixed), "Mar  2 04:05:06");
  ::setenv("TZ", "XYZ-02:30", 1);
  ::tzset();
  // In POSIX TZ strings the sign is inverted: "-02:30" lies east of UTC, so 04:05:06 becomes
  // 06:35:06 with suffix +02:30.
  EXPECT_EQ(FormatRFC3339(kFixed), "2026-03-02T06:35:06+02:30");
  ::setenv("TZ", "XYZ+05", 1);
  ::tzset();
  // "+05" is five hours west: 04:05 minus five hours falls on the previous day at 23:05, with
  // suffix -05:00.
  EXPECT_EQ(FormatRFC3339(kFixed), "2026-03-01T23:05:06-05:00");
}

TEST_F(SyslogTest, NetworkRecordsOverUdp) {
  LoopbackListener server(SOCK_DGRAM);
  // Priority is facility × 8 + severity; daemon is facility 3 and info severity 6, so the dialed
  // default is 30.
  auto w = DialSyslog("udp", server.Address(), kFacilityDaemon | kSevInfo, "NOVU-CORVEL", hooks_);
  ASSERT_TRUE(w.ok()) << w.err.message();
  // Network records carry the time, the host and the tag with the process id, each followed by one
  // space.
  const std::string head = "2026-03-02T04:05:06Z " + host_ + " NOVU-CORVEL[" + pid_ + "]: ";

  struct Case {
    std::function<Error(Writer&)> write;
    std::string record;
  };
  // Each method replaces the severity and keeps the facility: err 27, warning 28, debug 31, notice
  // 29, crit 26, alert 25, emerg 24. Write uses the dialed default of 30, and an empty message
  // still gets its line feed.
  const Case cases[] = {
      // A line that already ends with a line feed gets no second one.
      {[](Writer& x) { return x.Info("CORVEL-WEB-PROXY [INFO] started\n"); }, "<30>" + head + "CORVEL-WEB-PROXY [INFO] started\n"},
      {[](Writer& x) { return x.Err("boom"); }, "<27>" + head + "boom\n"},
      {[](Writer& x) { return x.Warning("w"); }, "<28>" + head + "w\n"},
      {[](Writer& x) { return x.Debug("d"); }, "<31>" + head + "d\n"},
      {[](Writer& x) { return x.Notice("n"); }, "<29>" + head + "n\n"},
      {[](Writer& x) { return x.Crit("c"); }, "<26>" + head + "c\n"},
      {[](Writer& x) { return x.Alert("a"); }, "<25>" + head + "a\n"},
      {[](Writer& x) { return x.Emerg("e"); }, "<24>" + head + "e\n"},
      {[](Writer& x) { return x.Write("raw").err; }, "<30>" + head + "raw\n"},
      {[](Writer& x) { return x.Info(""); }, "<30>" + head + "\n"},
  };
  for (const auto& c : cases) {
    // The first dereference takes the value from the dial result, the second the writer it points
    // to; a returned Error is false on success.
    ASSERT_FALSE(c.write(**w));
    EXPECT_EQ(server.Recv(), c.record);
  }
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());  // closing twice is harmless
}

TEST_F(SyslogTest, NetworkRecordsOverTcp) {
  LoopbackListener server(SOCK_STREAM);
  auto w = DialSyslog("tcp", server.Address(), kFacilityDaemon | kSevInfo, "NOVU-CORVEL-AUDIT", hooks_);
  ASSERT_TRUE(w.ok()) << w.err.message();
  // The dial has already completed before Accept, because the listener's backlog holds the
  // connection.
  auto conn = server.Accept();
  ASSERT_FALSE((*w)->Info("one"));
  ASSERT_FALSE((*w)->Info("two\n"));
  const std::string head = "2026-03-02T04:05:06Z " + host_ + " NOVU-CORVEL-AUDIT[" + pid_ + "]: ";
  // On a stream, records are framed only by their trailing line feed, so two writes arrive as one
  // concatenated run.
  std::string want = "<30>" + head + "one\n<30>" + head + "two\n";
  EXPECT_EQ(LoopbackListener::ReadN(conn.fd(), want.size()), want);
}

TEST_F(SyslogTest, DialFailures) {
  LoopbackListener closed(SOCK_STREAM);
  std::string addr = closed.Address();
  closed.Close();
  auto refused = DialSyslog("tcp", addr, 30, "T", hooks_);
  ASSERT_FALSE(refused.ok());
  // Dial errors take the form "dial network address: connect: reason".
  EXPECT_EQ(refused.err.message(), "dial tcp " + addr + ": connect: connection refused");

  auto bogus = DialSyslog("carrier-pigeon", "127.0.0.1:1", 30, "T", hooks_);
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.err.message(), "dial carrier-pigeon: unknown network carrier-pigeon");

  hooks_.localPaths = {(dir_ / "a").string(), (dir_ / "b").string()};
  // An empty network means local delivery; when none of the hook's paths exists, dial reports one
  // generic error.
  auto local = DialSyslog("", "", 30, "T", hooks_);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.err.message(), "Unix syslog delivery error");
}

TEST_F(SyslogTest, LocalDatagramSocketAndReconnect) {
  std::string path = (dir_ / "log").string();
  // The first path does not exist, so the writer falls through to the second.
  hooks_.localPaths = {(dir_ / "missing").string(), path};
  auto server = std::make_unique<UnixListener>(path, SOCK_DGRAM);
  auto w = DialSyslog("", "", kFacilityDaemon | kSevInfo, "NOVU-CORVEL", hooks_);
  ASSERT_TRUE(w.ok()) << w.err.message();
  const std::string head = "<30>Mar  2 04:05:06 NOVU-CORVEL[" + pid_ + "]: ";
  ASSERT_FALSE((*w)->Info("hello"));
  EXPECT_EQ(server->Recv(), head + "hello\n");

  // The syslog service restarts: the first send fails, the writer reconnects once.
  server.reset();
  server = std::make_unique<UnixListener>(path, SOCK_DGRAM);
  // The send fails, the writer reconnects to the new socket at the same path and resends, so the
  // caller sees no error.
  ASSERT_FALSE((*w)->Info("again"));
  EXPECT_EQ(server->Recv(), head + "again\n");

  // Gone for good: the error comes back.
  server.reset();
  EXPECT_EQ((*w)->Info("lost").message(), "Unix syslog delivery error");
}

TEST_F(SyslogTest, LocalStreamSocketWhenNoDatagramSocket) {
  std::string path = (dir_ / "log").string();
  hooks_.localPaths = {path};
  // Only a stream socket exists at the path, so the writer connects over a stream, read back
  // through Accept.
  UnixListener server(path, SOCK_STREAM);
  auto w = DialSyslog("", "", kFacilityDaemon | kSevInfo, "NOVU-CORVEL", hooks_);
  ASSERT_TRUE(w.ok()) << w.err.message();
  auto conn = server.Accept();
  ASSERT_FALSE((*w)->Warning("s"));
  std::string want = "<28>Mar  2 04:05:06 NOVU-CORVEL[" + pid_ + "]: s\n";
  EXPECT_EQ(LoopbackListener::ReadN(conn.fd(), want.size()), want);
}

TEST_F(SyslogTest, CefRecords) {
  LoopbackListener server(SOCK_DGRAM);
  // Local6 is facility 22, so info gives 22 × 8 + 6 = 182; err gives 179, warning 180 and debug
  // 183.
  auto w = ceflogger::Dial("udp", server.Address(), kFacilityLocal6 | kSevInfo, hooks_);
  ASSERT_TRUE(w.ok()) << w.err.message();
  // CEF records have no program tag: the message follows the host directly.
  const std::string head = "2026-03-02T04:05:06Z " + host_ + " ";
  ASSERT_FALSE((*w)->Info("CEF:0|a|b"));
  EXPECT_EQ(server.Recv(), "<182>" + head + "CEF:0|a|b\n");
  ASSERT_FALSE((*w)->Err("e\n"));
  EXPECT_EQ(server.Recv(), "<179>" + head + "e\n");
  ASSERT_FALSE((*w)->Warning("w"));
  EXPECT_EQ(server.Recv(), "<180>" + head + "w\n");
  ASSERT_FALSE((*w)->Debug("d"));
  EXPECT_EQ(server.Recv(), "<183>" + head + "d\n");
  auto n = (*w)->Write("raw");
  ASSERT_TRUE(n.ok());
  // Write reports the bytes of the message, 3 for "raw", not the length of the framed record.
  EXPECT_EQ(n.value, 3u);
  EXPECT_EQ(server.Recv(), "<182>" + head + "raw\n");
  EXPECT_FALSE((*w)->Close());
  // Writing after Close connects again.
  ASSERT_FALSE((*w)->Info("back"));
  EXPECT_EQ(server.Recv(), "<182>" + head + "back\n");
}

TEST_F(SyslogTest, CefDialRules) {
  LoopbackListener server(SOCK_DGRAM);
  // The highest valid priority is facility 23 with severity 7, 23 × 8 + 7 = 191, so 192 is
  // rejected.
  auto high = ceflogger::Dial("udp", server.Address(), 192, hooks_);
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(high.err.message(), "ceflogger: invalid priority");
  auto top = ceflogger::Dial("udp", server.Address(), 191, hooks_);
  ASSERT_TRUE(top.ok()) << top.err.message();
  ASSERT_FALSE((*top)->Write("x").err);
  EXPECT_EQ(server.Recv().substr(0, 5), "<191>");
  // The CEF writer needs a network; an empty one, which DialSyslog takes as local delivery, is
  // refused.
  auto local = ceflogger::Dial("", "", 182, hooks_);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.err.message(), "ceflogger: invalid network");
}

TEST_F(SyslogTest, CefOverTcp) {
  LoopbackListener server(SOCK_STREAM);
  auto w = ceflogger::Dial("tcp", server.Address(), 182, hooks_);
  ASSERT_TRUE(w.ok()) << w.err.message();
  auto conn = server.Accept();
  ASSERT_FALSE((*w)->Info("m"));
  std::string want = "<182>2026-03-02T04:05:06Z " + host_ + " m\n";
  EXPECT_EQ(LoopbackListener::ReadN(conn.fd(), want.size()), want);
}

}  // namespace
}  // namespace wp::log
