#pragma once
// The event output: whether diagnostic lines also go to standard error, and the
// per-severity event entries that forward lines to the syslog loggers.
#include "log/syslog.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace wp::log {

// Settings of the syslog outputs, filled by the settings store.
struct SyslogSettings {
  std::string Protocol;
  std::string Address;
  std::string AuditEventProtocol;
  std::string AuditEventAddress;
  bool AuditEventsToSyslog = false;
  bool AuditEventsToStdout = false;
  bool EventsToStdout = false;
  bool EventsToSyslog = false;
  std::string Format;
};

// Applies the standard-error switch and sets up the enabled syslog loggers, waiting at
// most a few seconds for them; loggers not ready by then keep retrying in the background.
void Setup(const SyslogSettings& settings);
bool GetShouldWeLogToStdout();
void DebugEvent(std::string_view service, std::string_view line);
void InfoEvent(std::string_view service, std::string_view line);
void WarningEvent(std::string_view service, std::string_view line);
void ErrorEvent(std::string_view service, std::string_view line);

// Lines are sent to the event logger by a background thread so that logging never
// blocks the caller on the network; this waits (bounded) until queued lines are sent.
void FlushEvents();

// The audit loggers, held ready for audit records (null until set up).
std::shared_ptr<Writer> GetAuditLogger();
std::shared_ptr<Writer> GetSensitiveAuditLogger();

// Seams for tests.
struct SetupTiming {
  std::chrono::milliseconds firstDelay{2000};  // doubled before each wait
  std::chrono::milliseconds maxDelay{32000};
  std::chrono::milliseconds setupWait{5000};
};
void SetSetupTimingForTest(const SetupTiming& timing);
void SetSyslogHooksForTest(const SyslogHooks& hooks);
// Forgets the loggers, stops pending set-up tasks and turns the standard-error switch on.
void ResetEventOutputForTest();

}  // namespace wp::log
