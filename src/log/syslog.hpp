#pragma once
// Syslog writers: the platform client (local socket or network, RFC 3164-style records)
// and the CEF writer used for audit records. Writes are synchronous and serialised per
// writer; the event output calls them from its own thread, never from an I/O thread.
#include "util/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wp::log {

// RFC 5424 severities and the facilities in use (not the <syslog.h> macros).
inline constexpr int kSevEmerg = 0, kSevAlert = 1, kSevCrit = 2, kSevErr = 3, kSevWarning = 4, kSevNotice = 5,
                     kSevInfo = 6, kSevDebug = 7;
inline constexpr int kFacilityDaemon = 3 << 3, kFacilityLocal6 = 22 << 3;

class Writer {
 public:
  virtual ~Writer() = default;
  Error Alert(std::string_view m) { return WriteSeverity(kSevAlert, m); }
  virtual Error Close() = 0;
  Error Crit(std::string_view m) { return WriteSeverity(kSevCrit, m); }
  Error Debug(std::string_view m) { return WriteSeverity(kSevDebug, m); }
  Error Emerg(std::string_view m) { return WriteSeverity(kSevEmerg, m); }
  Error Err(std::string_view m) { return WriteSeverity(kSevErr, m); }
  Error Info(std::string_view m) { return WriteSeverity(kSevInfo, m); }
  Error Notice(std::string_view m) { return WriteSeverity(kSevNotice, m); }
  Error Warning(std::string_view m) { return WriteSeverity(kSevWarning, m); }
  // With the writer's own priority.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;

 protected:
  // Writes with the writer's facility and severity s.
  virtual Error WriteSeverity(int s, std::string_view m) = 0;
};

// Seams for tests: the clock, and the local syslog socket paths.
struct SyslogHooks {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::vector<std::string> localPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
};

// Local time as RFC 3339 to the second ("2006-01-02T15:04:05Z" or with "+hh:mm").
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Local time as "Jan _2 15:04:05".
std::string FormatStamp(std::chrono::system_clock::time_point t);

// The platform syslog client. An empty network is the local syslog service (datagram,
// then stream socket at the hook's paths); otherwise "udp", "tcp" (and their 4/6 forms),
// "unix" or "unixgram" with the address.
Result<std::unique_ptr<Writer>> DialSyslog(std::string_view network, std::string_view raddr, int priority,
                                           std::string_view tag, const SyslogHooks& hooks = {});

namespace ceflogger {

// priority: facility times 8 plus severity, below 192.
Result<std::unique_ptr<Writer>> Dial(std::string_view network, std::string_view raddr, int priority,
                                     const SyslogHooks& hooks = {});

}  // namespace ceflogger

}  // namespace wp::log
