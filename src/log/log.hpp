#pragma once
// The diagnostic log. Entries are filtered by level before anything is formatted, so a
// disabled level costs a lock-free load and a compare.
//
//   wp::log::Infof("conn %d: closing", id);
//   wp::log::Debugf(ctx, "resolved %s", name);      // ctx: a ContextData
//   wp::log::NOVUTrace(5, "Using cipher %s", name);
#include "util/format.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace wp::log {

// clang before 15 lacks the built-in behind std::source_location (the fuzz build).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

enum Level : int { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3 };

// A format literal that remembers where it was written, for the caller prefix.
struct Fmt {
  std::string_view text;
  SourceLocation loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT: implicit on purpose
      : text(s), loc(l) {}
};

// Request-context record; its debug text prefixes DEBUG and ERROR lines.
class ContextData {
 public:
  std::string ClientAddress, ServiceToken, UserID, SessionID, RequestID, ConnectionID;
  // Recomputes the debug summary from the fields; call after filling them.
  void Seal();
  std::string Debug() const;

 private:
  mutable std::shared_mutex lock_;
  std::string debug_;
};

namespace detail {
extern std::atomic<int> g_level;
extern std::atomic<int> g_trace;
// Formats and writes one line; `label` is "DEBUG", "INFO", ..., or a trace number.
// `ctx_only`: the context was the only value, so its debug text alone is the message.
void Emit(std::string_view label, int event_level, const SourceLocation& loc, const ContextData* ctx,
          std::string message, bool ctx_only = false);
[[noreturn]] void EmitFatal(const SourceLocation& loc, std::string message);
// A lone value is the message as it is; with arguments the first value is the format.
template <class... A>
std::string Message(std::string_view text, const A&... a) {
  if constexpr (sizeof...(A) == 0) return std::string(text);
  else return ::wp::Sprintf(text, a...);
}
}  // namespace detail

inline bool Enabled(int level) { return detail::g_level.load(std::memory_order_relaxed) <= level; }
inline bool TraceEnabled(int n) { return n <= detail::g_trace.load(std::memory_order_relaxed); }

void SetLoggingLevel(std::string_view name);
void SetServiceName(std::string name);
std::string ServiceName();
int GetLevel();
int GetTraceLevel();
// Re-reads NOVU_LOG_LEVEL and NOVU_TRACE (done once at load; tests call it again).
void InitFromEnvironment();

#define WP_LOG_DEFINE_LEVEL(NAME, LEVEL, LABEL)                                                          \
  template <class... A>                                                                                  \
  void NAME(Fmt f, const A&... a) {                                                                      \
    if (!Enabled(LEVEL)) return;                                                                         \
    detail::Emit(LABEL, LEVEL, f.loc, nullptr, detail::Message(f.text, a...));                           \
  }                                                                                                      \
  template <class... A>                                                                                  \
  void NAME(const ContextData& ctx, Fmt f, const A&... a) {                                              \
    if (!Enabled(LEVEL)) return;                                                                         \
    detail::Emit(LABEL, LEVEL, f.loc, &ctx, detail::Message(f.text, a...));                              \
  }                                                                                                      \
  /* A lone value that is not a text: its default text form is the message. */                          \
  template <class T>                                                                                     \
    requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, ContextData>)     \
  void NAME(const T& v, SourceLocation loc = SourceLocation::current()) {                    \
    if (!Enabled(LEVEL)) return;                                                                         \
    detail::Emit(LABEL, LEVEL, loc, nullptr, ::wp::Sprintf("%v", v));                                    \
  }                                                                                                      \
  inline void NAME(const ContextData& ctx, SourceLocation loc = SourceLocation::current()) { \
    if (!Enabled(LEVEL)) return;                                                                         \
    detail::Emit(LABEL, LEVEL, loc, &ctx, std::string(), true);                                          \
  }

WP_LOG_DEFINE_LEVEL(Debugf, DEBUG, "DEBUG")
WP_LOG_DEFINE_LEVEL(Infof, INFO, "INFO")
WP_LOG_DEFINE_LEVEL(Warningf, WARNING, "WARNING")
WP_LOG_DEFINE_LEVEL(Errorf, ERROR, "ERROR")
#undef WP_LOG_DEFINE_LEVEL

template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  detail::EmitFatal(f.loc, detail::Message(f.text, a...));
}

// Trace lines: written when n is at most the trace level, whatever the level.
template <class... A>
void NOVUTrace(int n, Fmt f, const A&... a) {
  if (!TraceEnabled(n)) return;
  detail::Emit(std::to_string(n), DEBUG, f.loc, nullptr, detail::Message(f.text, a...));
}
void NOVUTraceMultiline(int n, std::string_view text, SourceLocation loc = SourceLocation::current());

// Writes a line to standard error behind the local date and time, as one write.
void WriteStderrStamped(std::string_view line);

}  // namespace wp::log
