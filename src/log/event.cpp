// Minimal event output until the syslog loggers are set up: console only.
#include "log/event.hpp"

#include <atomic>

namespace wp::log {
namespace {
std::atomic<bool> g_stdout{true};
}
void Setup(const SyslogSettings& s) { g_stdout = s.EventsToStdout; }
bool GetShouldWeLogToStdout() { return g_stdout.load(); }
void DebugEvent(std::string_view, std::string_view) {}
void InfoEvent(std::string_view, std::string_view) {}
void WarningEvent(std::string_view, std::string_view) {}
void ErrorEvent(std::string_view, std::string_view) {}
}  // namespace wp::log
