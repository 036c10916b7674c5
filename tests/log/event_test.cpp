/*
 * Checks how Setup routes event lines to a syslog server, to standard error or nowhere, and how
 * the audit loggers take their priority and tag from the format setting. Each test builds
 * SyslogSettings, calls Setup, writes events and reads the records back from a listener bound on
 * loopback or on a Unix path. The fixture installs short setup timings and records the host name
 * and process id that the expected records contain. TearDown resets event output, timing, syslog
 * hooks and the service name, so each test starts from the same state.
 */
#include "log/event.hpp"

#include "log/listeners.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace wp::log {
namespace {

using testing::LoopbackListener;

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs short setup timings for every test in the fixture; TearDown passes an empty set to
    // clear them.
    SetSetupTimingForTest({std::chrono::milliseconds(5), std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
    // terminated even if it is truncated.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    host_ = buf;
    pid_ = std::to_string(::getpid());
  }
  void TearDown() override {
    ResetEventOutputForTest();
    SetSetupTimingForTest({});
    SetSyslogHooksForTest({});
    SetServiceName("");
  }

  // "<pri>TIME HOST " prefix of a network record, the time checked by pattern.
  std::regex networkRecord(int pri, const std::string& tagged, const std::string& message) {
    // Host and tag are matched literally: regex metacharacters are backslash-escaped, so the dots
    // of a host name and the brackets around the process id do not act as patterns.
    auto esc = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    // The time is a date and time with either Z or a signed hh:mm offset, then one space, the
    // host, a space, and the tagged message matched as plain text.
    return std::regex("<" + std::to_string(pri) + R"(>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )" + esc(host_) +
                      " " + esc(tagged) + esc(message));
  }

  std::string host_, pid_;
};

TEST_F(EventTest, SetupGivesUpWaitingButKeepsRetrying) {
  // Binding and then closing the listener yields a loopback port with nothing listening, so each
  // TCP dial is refused at once.
  LoopbackListener closed(SOCK_STREAM);
  std::string addr = closed.Address();
  closed.Close();
  SyslogSettings s;
  s.Protocol = "tcp";
  s.Address = addr;
  s.EventsToSyslog = true;
  s.EventsToStdout = true;

  ::testing::internal::CaptureStderr();
  log::Setup(s);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The logged text repeats the dial error word for word, including the network and the address.
  const std::string failed = "Failed to contact syslog: dial tcp " + addr + ": connect: connection refused\n";
  EXPECT_NE(err.find(failed), std::string::npos) << err;
  EXPECT_NE(err.find("Retrying syslog connection\n"), std::string::npos) << err;
  // The last line written must be the give-up notice with a log time stamp in front; `$` ties it
  // to the end of the captured text.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Syslog connection setup takes too long\n$)")))
      << err;
  // The attempt count is not asserted: it depends on scheduling. Each failure is followed
  // by a retry notice.
  std::size_t fails = 0, retries = 0;
  for (std::size_t p = 0; (p = err.find("Failed to contact syslog", p)) != std::string::npos; ++p) ++fails;
  for (std::size_t p = 0; (p = err.find("Retrying syslog connection", p)) != std::string::npos; ++p) ++retries;
  EXPECT_GE(fails, 2u);
  // Allowing one more failure than retry notices covers a failure whose notice has not yet been
  // written when the capture ends.
  EXPECT_TRUE(retries == fails || retries + 1 == fails);
  // Giving up on syslog leaves the standard-output setting as configured, which here is on.
  EXPECT_TRUE(GetShouldWeLogToStdout());
}

TEST_F(EventTest, RegularEventsReachTheServer) {
  LoopbackListener server(SOCK_DGRAM);
  SyslogSettings s;
  s.Protocol = "udp";
  s.Address = server.Address();
  s.EventsToSyslog = true;
  s.EventsToStdout = false;
  log::Setup(s);
  EXPECT_FALSE(GetShouldWeLogToStdout());
  // The service name becomes the prefix before the level in every record written below.
  SetServiceName("CORVEL-WEB-PROXY");

  ::testing::internal::CaptureStderr();
  Infof("started");
  Errorf("broken %d", 7);
  Warningf("careful");
  // FlushEvents runs before the capture ends, so any queued line would already have reached
  // standard error.
  FlushEvents();
  // The standard-error copy is off after Setup.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Priorities are facility × 8 plus severity with facility 3: info 6 gives 30, error 3 gives 27,
  // warning 4 gives 28 and debug 7 gives 31.
  const std::string tag = "NOVU-CORVEL[" + pid_ + "]: ";
  // Datagrams arrive in the order written; each Recv waits at most the listener's time-out and
  // returns "" if nothing came.
  std::string r1 = server.Recv(), r2 = server.Recv(), r3 = server.Recv();
  EXPECT_TRUE(std::regex_match(r1, networkRecord(30, tag, "CORVEL-WEB-PROXY [INFO] started\n"))) << r1;
  EXPECT_TRUE(std::regex_match(r2, networkRecord(27, tag, "CORVEL-WEB-PROXY [ERROR] broken 7\n"))) << r2;
  EXPECT_TRUE(std::regex_match(r3, networkRecord(28, tag, "CORVEL-WEB-PROXY [WARNING] careful\n"))) << r3;

  // The event entries have no level filter of their own.
  DebugEvent("svc", "[5] traced\n");
  std::string r4 = server.Recv();
  EXPECT_TRUE(std::regex_match(r4, networkRecord(31, tag, "svc [5] traced\n"))) << r4;
}

TEST_F(EventTest, NoLoggerDropsLines) {
  SyslogSettings s;
  s.EventsToStdout = true;
  log::Setup(s);  // nothing enabled: returns at once
  // With no writer configured the event is dropped silently, and no audit logger is created.
  InfoEvent("svc", "dropped\n");
  FlushEvents();
  EXPECT_EQ(GetAuditLogger(), nullptr);
}

TEST_F(EventTest, AuditLoggersFollowTheFormat) {
  struct Case { const char* format; int pri; std::string audit, sensitive; };
  // Only lowercase "cef" selects the untagged writer at priority 182 (facility 22 × 8 + info 6);
  // "CEF" and the empty string keep the tagged writer at 30.
  const Case cases[] = {
      {"cef", 182, "", ""},
      {"CEF", 30, "NOVU-CORVEL-AUDIT[" + pid_ + "]: ", "NOVU-CORVEL-SENSITIVE-AUDIT[" + pid_ + "]: "},
      {"", 30, "NOVU-CORVEL-AUDIT[" + pid_ + "]: ", "NOVU-CORVEL-SENSITIVE-AUDIT[" + pid_ + "]: "},
  };
  for (const auto& c : cases) {
    LoopbackListener server(SOCK_DGRAM);
    SyslogSettings s;
    s.AuditEventProtocol = "udp";
    s.AuditEventAddress = server.Address();
    s.AuditEventsToSyslog = true;
    s.Format = c.format;
    log::Setup(s);
    auto audit = GetAuditLogger(), sensitive = GetSensitiveAuditLogger();
    ASSERT_NE(audit, nullptr) << c.format;
    ASSERT_NE(sensitive, nullptr) << c.format;
    // Info returns an Error that is false on success, so ASSERT_FALSE checks that each write was
    // sent.
    ASSERT_FALSE(audit->Info("a"));
    std::string ra = server.Recv();
    EXPECT_TRUE(std::regex_match(ra, networkRecord(c.pri, c.audit, "a\n"))) << c.format << ": " << ra;
    ASSERT_FALSE(sensitive->Info("s"));
    std::string rs = server.Recv();
    EXPECT_TRUE(std::regex_match(rs, networkRecord(c.pri, c.sensitive, "s\n"))) << c.format << ": " << rs;
    // Resetting inside the loop closes this case's writers before its listener goes out of scope
    // and the next Setup runs.
    ResetEventOutputForTest();
  }
}

TEST_F(EventTest, LocalSyslogService) {
  // The directory name carries the process id, so concurrent runs do not share a socket path.
  auto dir = std::filesystem::temp_directory_path() / ("wp-event-" + pid_);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "log").string();
  {
    testing::UnixListener server(path, SOCK_DGRAM);
    SyslogHooks hooks;
    hooks.localPaths = {path};
    // The hook replaces the local socket paths the writer tries, so nothing reaches the host's own
    // syslog service.
    SetSyslogHooksForTest(hooks);
    SyslogSettings s;
    s.EventsToSyslog = true;
    s.EventsToStdout = true;
    // No protocol or address is set, so Setup writes events to the local socket named by the hook.
    log::Setup(s);
    InfoEvent("svc", "[INFO] local\n");
    std::string r = server.Recv();
    // Local records use a month, day and time stamp and omit the host name, unlike network
    // records.
    EXPECT_TRUE(std::regex_match(
        r, std::regex(R"(<30>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d NOVU-CORVEL\[)" + pid_ + R"(\]: svc \[INFO\] local\n)")))
        << r;
  }
  // The inner scope has already closed and unlinked the listener before the directory is removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wp::log
