/*
 * Implements the diagnostic log: the level and trace thresholds read from NOVU_LOG_LEVEL and
 * NOVU_TRACE, line formatting with an optional file:line prefix and request context, and the
 * stamped standard-error writer. Every entry goes through FormatLine and then Dispatch. Dispatch
 * writes to standard error only when the event output's switch is on, and always hands the line to
 * the matching event entry, which drops it while no event logger exists. The service name sits
 * behind a shared mutex, the thresholds are atomics, and standard-error writes are serialised by
 * their own mutex.
 */
#include "log/log.hpp"

#include "log/event.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace wp::log {

namespace detail {
namespace {
int LevelFromEnvironment() {
  const char* v = std::getenv("NOVU_LOG_LEVEL");
  std::string_view s = v ? v : "";
  if (s == "DEBUG") return DEBUG;
  if (s == "INFO") return INFO;
  if (s == "WARNING") return WARNING;
  if (s == "ERROR") return ERROR;
  // Unset, empty or unknown values give INFO.
  return INFO;
}

// Accepts one optional sign followed by decimal digits; anything else, or a value outside 0..10,
// gives 0. Examples: "+7" gives 7, "-3" gives 0, "11" gives 0, "5x" gives 0.
int TraceFromEnvironment() {
  const char* v = std::getenv("NOVU_TRACE");
  if (!v || !*v) return 0;
  std::string_view s = v;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // One sign at most: from_chars would take a second "-" itself.
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  std::int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Rejects out-of-range numbers and trailing characters.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  if (neg) n = -n;
  return n >= 0 && n <= 10 ? static_cast<int>(n) : 0;
}

std::shared_mutex g_lock;  // guards the service name; level and trace are atomics
std::string g_service;
std::mutex g_stderr_lock;
}  // namespace

// Initialised from the environment during static initialisation, before any call to
// InitFromEnvironment.
std::atomic<int> g_level{LevelFromEnvironment()};
std::atomic<int> g_trace{TraceFromEnvironment()};

namespace {
std::string FormatLine(std::string_view label, const SourceLocation& loc, const ContextData* ctx,
                       std::string message, bool ctx_only) {
  std::string prefix;
  if (g_level.load(std::memory_order_relaxed) == DEBUG || label == "3") {
    std::string_view file = loc.file_name();
    if (auto p = file.rfind('/'); p != std::string_view::npos) file.remove_prefix(p + 1);
    prefix.append(file);
    prefix += ':';
    prefix += std::to_string(loc.line());
    prefix += ' ';
  }
  // Context text is added only for DEBUG and ERROR labels, and only when it is not empty; with
  // ctx_only the bracketed text alone becomes the message.
  if (ctx && (label == "DEBUG" || label == "ERROR")) {
    std::string dbg = ctx->Debug();
    // Prefixed after formatting, so a "%" in the debug text is never read as a verb.
    if (!dbg.empty()) message = ctx_only ? "[" + dbg + "]" : "[" + dbg + "] " + message;
  }
  std::string line;
  // The extra 4 covers the two brackets, the space and the newline. Example: label "INFO" and
  // message "up" give "[INFO] up\n".
  line.reserve(label.size() + prefix.size() + message.size() + 4);
  line += '[';
  line += label;
  line += "] ";
  line += prefix;
  line += message;
  line += '\n';
  return line;
}

void Dispatch(int event_level, std::string_view line) {
  if (GetShouldWeLogToStdout()) WriteStderrStamped(line);
  // The service name is read once per line and prefixed to it by the event entry.
  std::string service = ServiceName();
  switch (event_level) {
    case DEBUG: DebugEvent(service, line); break;
    case INFO: InfoEvent(service, line); break;
    case WARNING: WarningEvent(service, line); break;
    // ERROR and any other level go to ErrorEvent.
    default: ErrorEvent(service, line); break;
  }
}
}  // namespace

void Emit(std::string_view label, int event_level, const SourceLocation& loc, const ContextData* ctx,
          std::string message, bool ctx_only) {
  Dispatch(event_level, FormatLine(label, loc, ctx, std::move(message), ctx_only));
}

void EmitFatal(const SourceLocation& loc, std::string message) {
  Dispatch(ERROR, FormatLine("FATAL", loc, nullptr, std::move(message), false));
  // Queued event lines get up to FlushEvents' 2 s to go out before _Exit, which runs no
  // destructors or atexit handlers.
  FlushEvents();
  std::_Exit(1);
}

}  // namespace detail

// Builds space-separated key=value pairs in a fixed order, skipping empty fields; ServiceToken is
// never included. Example: only UserID "u1" and RequestID "r9" give "user=u1 request=r9".
void ContextData::Seal() {
  std::unique_lock l(lock_);
  std::string d;
  auto add = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    if (!d.empty()) d += ' ';
    d += k;
    d += '=';
    d += v;
  };
  add("client", ClientAddress);
  add("user", UserID);
  add("session", SessionID);
  add("request", RequestID);
  add("conn", ConnectionID);
  debug_ = std::move(d);
}

std::string ContextData::Debug() const {
  std::shared_lock l(lock_);
  return debug_;
}

void SetLoggingLevel(std::string_view name) {
  // An unknown name re-reads NOVU_LOG_LEVEL instead of leaving the level as it was.
  std::unique_lock l(detail::g_lock);
  if (name == "DEBUG") detail::g_level = DEBUG;
  else if (name == "INFO") detail::g_level = INFO;
  else if (name == "WARNING") detail::g_level = WARNING;
  else if (name == "ERROR") detail::g_level = ERROR;
  else detail::g_level = detail::LevelFromEnvironment();
}

void SetServiceName(std::string name) {
  std::unique_lock l(detail::g_lock);
  detail::g_service = std::move(name);
}

std::string ServiceName() {
  std::shared_lock l(detail::g_lock);
  return detail::g_service;
}

int GetLevel() { return detail::g_level.load(); }
int GetTraceLevel() { return detail::g_trace.load(); }

void InitFromEnvironment() {
  detail::g_level = detail::LevelFromEnvironment();
  detail::g_trace = detail::TraceFromEnvironment();
}

// Emits one trace line per newline-separated piece, each with the same label and location; a
// trailing newline yields a final empty line, and empty text yields one empty line.
void NOVUTraceMultiline(int n, std::string_view text, SourceLocation loc) {
  if (!TraceEnabled(n)) return;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    detail::Emit(std::to_string(n), DEBUG, loc, nullptr, std::string(piece));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void WriteStderrStamped(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  // The stamp is "YYYY/MM/DD hh:mm:ss " in local time; n is 0 if it does not fit the buffer.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + line.size());
  out.append(stamp, n);
  out.append(line);
  // The whole stamped line is built first and written under the lock, so concurrent lines never
  // interleave.
  std::lock_guard l(detail::g_stderr_lock);
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    // Partial writes are resumed; an error or a zero-length write ends the loop without reporting.
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace wp::log
