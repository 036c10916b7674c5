/*
 * Routes event lines to a syslog event logger through a bounded queue that one detached sender
 * thread drains. It also sets up the event, audit and sensitive-audit loggers on detached tasks
 * that retry with a growing delay. Settings and logger slots live in one process-wide State behind
 * a shared mutex. The queue has its own mutex and two condition variables: one wakes the sender,
 * the other wakes FlushEvents once the queue drains. Setup records the switches, starts one task
 * per missing logger and waits a bounded time for their signals; a task stores its writer only if
 * the generation it captured still matches.
 */
#include "log/event.hpp"

#include "log/log.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace wp::log {

namespace {

// Selects which slot a set-up task fills and which dial parameters it uses; Audit and
// SensitiveAudit share protocol, address and format and differ only in the tag.
enum class Which { Event, Audit, SensitiveAudit };

// A queued event line: a syslog severity from the kSev constants, not the Level enum, and the
// service-prefixed text.
struct Line {
  int severity;
  std::string text;
};

// Never destroyed: detached set-up tasks and the sender may outlive static destruction.
struct State {
  std::shared_mutex mu;  // the items below up to `generation`
  bool toStdout = true;
  bool eventsToSyslog = false;
  bool auditToStdout = false;
  std::shared_ptr<Writer> event, audit, sensitive;
  std::uint64_t generation = 0;  // bumped by the test reset; stale set-up tasks give up
  SetupTiming timing;
  SyslogHooks hooks;

  // Set-up tasks sleep here so that a reset can wake them.
  std::mutex sleepMu;
  std::condition_variable sleepCv;

  // Lines waiting for the sender thread.
  std::mutex qMu;
  std::condition_variable qCv, idleCv;
  std::deque<Line> queue;
  // True while the sender writes a line it has already popped, so FlushEvents does not return
  // while that line is still in flight even though the queue is empty.
  bool sending = false;
  // Set once, under qMu, by the first queued line; the sender thread is started lazily and then
  // loops for the rest of the process.
  bool senderStarted = false;
};

// The function-local static is initialised once and thread-safely on the first call, so any thread
// may be the first caller.
State& state() {
  static State* s = new State;
  return *s;
}

// At 4096 queued lines, sendEvent drops new lines instead of blocking the caller.
constexpr std::size_t kQueueLimit = 4096;

void senderLoop() {
  State& st = state();
  std::unique_lock l(st.qMu);
  for (;;) {
    // The predicate guards against spurious wakeups; the sender sleeps only while the queue is
    // empty.
    st.qCv.wait(l, [&] { return !st.queue.empty(); });
    Line line = std::move(st.queue.front());
    st.queue.pop_front();
    st.sending = true;
    // qMu is released before the network write so callers can keep queueing; sending stays true
    // meanwhile.
    l.unlock();
    std::shared_ptr<Writer> w;
    {
      std::shared_lock sl(st.mu);
      // The writer is copied under the shared lock, so a reset may clear the slot while this
      // shared_ptr keeps the writer alive until the write ends.
      w = st.event;
    }
    // Write errors are dropped: the writer already reconnected once.
    if (w) {
      // Any severity other than debug, info or warning is sent with Err.
      switch (line.severity) {
        case kSevDebug: (void)w->Debug(line.text); break;
        case kSevInfo: (void)w->Info(line.text); break;
        case kSevWarning: (void)w->Warning(line.text); break;
        default: (void)w->Err(line.text); break;
      }
    }
    l.lock();
    st.sending = false;
    // idleCv is signalled only once the queue has drained, which is the condition FlushEvents
    // waits for.
    if (st.queue.empty()) st.idleCv.notify_all();
  }
}

void sendEvent(int severity, std::string_view service, std::string_view line) {
  State& st = state();
  {
    std::shared_lock l(st.mu);
    // Lines are dropped, not queued, while no event logger is stored, so nothing piles up before
    // set-up succeeds or after a reset.
    if (!st.event) return;
  }
  std::string text;
  // Example: service "api" and line "ok" give "api ok", 3 + 1 + 2 = 6 characters.
  text.reserve(service.size() + 1 + line.size());
  text.append(service);
  text += ' ';
  text.append(line);
  std::lock_guard l(st.qMu);
  if (st.queue.size() >= kQueueLimit) return;  // a stuck server must not grow memory
  st.queue.push_back({severity, std::move(text)});
  if (!st.senderStarted) {
    st.senderStarted = true;
    // Started while qMu is held, so at most one sender thread is ever created.
    std::thread(senderLoop).detach();
  }
  st.qCv.notify_one();
}

// Event and plain audit loggers use the daemon facility at info severity; with the "cef" format
// both audit kinds go through the CEF writer on local6 instead, whose records carry no tag.
Result<std::unique_ptr<Writer>> dial(Which which, const SyslogSettings& s, const SyslogHooks& hooks) {
  constexpr int kDaemonInfo = kFacilityDaemon | kSevInfo;
  switch (which) {
    case Which::Event:
      return DialSyslog(s.Protocol, s.Address, kDaemonInfo, "NOVU-CORVEL", hooks);
    case Which::Audit:
    case Which::SensitiveAudit:
      if (s.Format == "cef") return ceflogger::Dial(s.AuditEventProtocol, s.AuditEventAddress, kFacilityLocal6 | kSevInfo, hooks);
      return DialSyslog(s.AuditEventProtocol, s.AuditEventAddress, kDaemonInfo,
                        which == Which::Audit ? "NOVU-CORVEL-AUDIT" : "NOVU-CORVEL-SENSITIVE-AUDIT", hooks);
  }
  // Reached only for a Which value outside the three enumerators.
  return Error::New("unknown logger");
}

// Shared by Setup and its tasks through shared_ptr, so a task that finishes after Setup stopped
// waiting still signals a live object.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int signals = 0;
};

// Dials until it succeeds or the generation moves on; settings, timing and hooks are copies Setup
// took, so later changes do not reach a running task.
void setupTask(Which which, SyslogSettings settings, std::uint64_t gen, SetupTiming timing, SyslogHooks hooks,
               std::shared_ptr<Completion> done) {
  State& st = state();
  auto stale = [&] {
    std::shared_lock l(st.mu);
    return st.generation != gen;
  };
  auto delay = timing.firstDelay;
  for (;;) {
    auto w = dial(which, settings, hooks);
    if (w.ok()) {
      std::shared_ptr<Writer> writer(std::move(w.value));
      {
        std::unique_lock l(st.mu);
        // A reset between the dial and this point makes the writer stale; the task returns without
        // storing it or signalling.
        if (st.generation != gen) return;
        auto& slot = which == Which::Event ? st.event : which == Which::Audit ? st.audit : st.sensitive;
        // A stored logger is never replaced.
        if (!slot) slot = writer;
        else (void)writer->Close();
      }
      // Only success signals; a failing task never does, so Setup's wait ends by timeout.
      std::lock_guard l(done->mu);
      ++done->signals;
      done->cv.notify_all();
      return;
    }
    if (stale()) return;
    WriteStderrStamped(Sprintf("Failed to contact syslog: %v\n", w.err));
    // The delay doubles before the first wait: with the defaults 2000 and 32000 ms the waits are
    // 4, 8, 16, 32, 32 s and so on.
    delay = std::min(delay * 2, timing.maxDelay);
    {
      std::unique_lock l(st.sleepMu);
      // The predicate lets a reset, which bumps the generation and notifies sleepCv, end the sleep
      // early.
      st.sleepCv.wait_for(l, delay, [&] { return stale(); });
    }
    // Checked again because wait_for also returns on plain timeout.
    if (stale()) return;
    WriteStderrStamped("Retrying syslog connection\n");
  }
}

}  // namespace

void Setup(const SyslogSettings& s) {
  State& st = state();
  bool haveAudit = false, haveEvent = false;
  std::uint64_t gen = 0;
  SetupTiming timing;
  SyslogHooks hooks;
  {
    std::unique_lock l(st.mu);
    st.toStdout = s.EventsToStdout;
    st.eventsToSyslog = s.EventsToSyslog;
    st.auditToStdout = s.AuditEventsToStdout;
    // Only loggers missing now are started; a repeated Setup does not redial loggers already
    // stored.
    haveAudit = st.audit != nullptr;
    haveEvent = st.event != nullptr;
    gen = st.generation;
    timing = st.timing;
    hooks = st.hooks;
  }
  auto done = std::make_shared<Completion>();
  int expected = 0;
  auto start = [&](Which which) {
    // Each task gets its own copy of the settings and the shared Completion.
    std::thread(setupTask, which, s, gen, timing, hooks, done).detach();
    ++expected;
  };
  // One signal is awaited per task, so that Setup returns only once every logger it
  // started is ready (or the wait is over).
  if (s.AuditEventsToSyslog && !haveAudit) {
    // Both audit tasks start based only on whether the plain audit slot is filled.
    start(Which::Audit);
    start(Which::SensitiveAudit);
  }
  if (s.EventsToSyslog && !haveEvent) start(Which::Event);
  // Nothing was started, so there is nothing to wait for.
  if (expected == 0) return;

  std::unique_lock l(done->mu);
  // On timeout the tasks keep running; with the default 5000 ms wait, a failed first dial leaves
  // about one second for the retry that follows its 4 s sleep.
  if (!done->cv.wait_for(l, timing.setupWait, [&] { return done->signals >= expected; }))
    WriteStderrStamped("Syslog connection setup takes too long\n");
}

bool GetShouldWeLogToStdout() {
  State& st = state();
  std::shared_lock l(st.mu);
  return st.toStdout;
}

void DebugEvent(std::string_view service, std::string_view line) { sendEvent(kSevDebug, service, line); }
void InfoEvent(std::string_view service, std::string_view line) { sendEvent(kSevInfo, service, line); }
void WarningEvent(std::string_view service, std::string_view line) { sendEvent(kSevWarning, service, line); }
void ErrorEvent(std::string_view service, std::string_view line) { sendEvent(kSevErr, service, line); }

void FlushEvents() {
  State& st = state();
  std::unique_lock l(st.qMu);
  // Waits at most 2 s for the queue to empty and the sender to finish its current line, then
  // returns either way.
  st.idleCv.wait_for(l, std::chrono::seconds(2), [&] { return st.queue.empty() && !st.sending; });
}

std::shared_ptr<Writer> GetAuditLogger() {
  State& st = state();
  std::shared_lock l(st.mu);
  return st.audit;
}

std::shared_ptr<Writer> GetSensitiveAuditLogger() {
  State& st = state();
  std::shared_lock l(st.mu);
  return st.sensitive;
}

void SetSetupTimingForTest(const SetupTiming& timing) {
  State& st = state();
  std::unique_lock l(st.mu);
  st.timing = timing;
}

void SetSyslogHooksForTest(const SyslogHooks& hooks) {
  State& st = state();
  std::unique_lock l(st.mu);
  st.hooks = hooks;
}

void ResetEventOutputForTest() {
  State& st = state();
  // Queued lines are sent through the current event logger before the slots are cleared.
  FlushEvents();
  {
    std::unique_lock l(st.mu);
    // Bumping the generation makes every running set-up task stale.
    ++st.generation;
    st.toStdout = true;
    st.eventsToSyslog = st.auditToStdout = false;
    st.event.reset();
    st.audit.reset();
    st.sensitive.reset();
  }
  {
    // Taking and releasing sleepMu orders the bump after any task that has checked its predicate
    // but not yet started waiting, so the notify below is not missed.
    std::lock_guard l(st.sleepMu);
  }
  st.sleepCv.notify_all();
}

}  // namespace wp::log
