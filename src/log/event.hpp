#pragma once
// The event output: whether diagnostic lines also go to standard error, and the
// per-severity event entries that forward lines to the syslog loggers.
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

void Setup(const SyslogSettings& settings);
bool GetShouldWeLogToStdout();
void DebugEvent(std::string_view service, std::string_view line);
void InfoEvent(std::string_view service, std::string_view line);
void WarningEvent(std::string_view service, std::string_view line);
void ErrorEvent(std::string_view service, std::string_view line);

}  // namespace wp::log
