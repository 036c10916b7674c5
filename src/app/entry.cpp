/*
 * Main starts the proxy process. In sanitizer builds it first arms the SIGTERM leak check, then
 * sets a default log level and parses the options, which can end the process early with usage or
 * version output. It resolves the settings file, either the one given with the config flag or the
 * default one in the settings directory, and stops fatally if the file is missing. After reading
 * the settings and raising the open-file limit, it calls startServer in an endless loop, sleeping
 * retry_interval seconds between calls.
 */
#include "app/entry.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/buildinfo.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The leak-check hook is compiled in when the address sanitizer is on, detected either by the GCC
// macro or by Clang's __has_feature.
#define WP_LEAK_CHECK_ON_TERM 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WP_LEAK_CHECK_ON_TERM 1
#endif
#endif
#ifdef WP_LEAK_CHECK_ON_TERM
#include <pthread.h>
#include <sanitizer/lsan_interface.h>

#include <csignal>
#endif

namespace wp::app {

namespace {

void PrintUsage(const char* argv0) {
  std::string prog = argv0 ? argv0 : "web-proxy";
  // Only the part after the last slash is shown in the usage text, so "/opt/bin/web-proxy" becomes
  // "web-proxy".
  if (auto p = prog.rfind('/'); p != std::string::npos) prog = prog.substr(p + 1);
  std::string text = UsageText(prog);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A proxy holds two descriptors per tunnel; the default soft limit of 1024 is far too low.
void RaiseOpenFileLimit() {
  rlimit rl{};
  // Only the soft limit moves, up to the hard limit. If getrlimit fails, or the soft limit already
  // equals the hard one, nothing changes, and a failing setrlimit is ignored.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

#ifdef WP_LEAK_CHECK_ON_TERM
// Sanitizer builds only: SIGTERM runs the leak check before the process ends, so that a
// long run under load shows what it left behind. Must run before any thread starts: the
// blocked signal is inherited, and only the waiting thread takes it.
void CheckLeaksOnTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    // If sigwait fails, the thread ends without a check and SIGTERM stays blocked in every thread.
    if (sigwait(&set, &sig) != 0) return;
    __lsan_do_leak_check();
    // Restoring the default action and unblocking the signal in this thread lets the raise end the
    // process as a plain SIGTERM would.
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(SIGTERM);
  }).detach();
}
#endif

}  // namespace

int Main(int argc, char** argv) {
#ifdef WP_LEAK_CHECK_ON_TERM
  CheckLeaksOnTerm();
#endif
  // INFO is applied only when NOVU_LOG_LEVEL is unset or empty; otherwise the level is not touched
  // here.
  if (const char* lv = std::getenv("NOVU_LOG_LEVEL"); !lv || !*lv) log::SetLoggingLevel("INFO");

  // argv[0] is skipped, and argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options opt;
  ParseResult pr = ParseOptions(args, opt);
  if (pr.outcome == ParseOutcome::Help) {
    PrintUsage(argc > 0 ? argv[0] : nullptr);
    return 0;
  }
  // A parse error exits with 2, explicit help with 0, and help still set after the checks below
  // with 1.
  if (pr.outcome == ParseOutcome::Error) {
    std::cerr << pr.error << "\n";
    PrintUsage(argc > 0 ? argv[0] : nullptr);
    return 2;
  }

  // With both flags set, the message is printed but the run continues and opt.help keeps its
  // parsed value.
  if (opt.run && opt.reg) {
    std::fputs("only specify -register or -run\n", stdout);
  } else if (opt.run || opt.reg) {
    opt.help = false;
  }

  // The version flags are checked before help, so they win when both are given.
  if (opt.version || opt.v) {
    std::printf("Corvel Web Proxy\nVersion %s (%s)\nBuild date %s\n%s\n", buildinfo::version, buildinfo::revision,
                buildinfo::build_date, "Built from the project's own sources; see the README for licensing.");
    std::fflush(stdout);
    return 0;
  }
  if (opt.help) {
    PrintUsage(argc > 0 ? argv[0] : nullptr);
    return 1;
  }

  std::string dir, name, advice;
  if (!opt.config.empty()) {
    log::Debugf("Using alternate config file %s", opt.config);
    // A failing split of the given path is fatal, and the two parts are rejoined below as
    // dir/name.toml.
    auto loc = filterPath(opt.config);
    if (!loc) log::Fatalf("%s", loc.err.message());
    dir = loc->dir;
    name = loc->name;
    advice = "Please provide a valid Ondrel configuration file when using the config flag\n";
  } else {
    dir = config::SettingsDir();
    name = "web-proxy-config";
    advice = "Please download the config file from Corvel admin UI Administration/Deployment/Deploy Corvel Web Access Gateways\n";
  }

  // With no config flag this gives "<settings dir>/web-proxy-config.toml".
  std::string path = Sprintf("%s/%s.toml", dir, name);
  std::error_code ec;
  // An error from the existence check counts as a missing file, which is fatal.
  if (!std::filesystem::exists(path, ec)) log::Fatalf("File `%s` is missing.\n%s", path, advice);

  config::ReadSettings({name});

  log::Infof("Using config file %s", config::GetConfigFileName());
  log::SetServiceName("CORVEL-WEB-PROXY");
  log::Infof("Starting Corvel Web Proxy..");
  log::Infof("Version %s (%s)\nBuild date %s\n", buildinfo::version, buildinfo::revision, buildinfo::build_date);

  RaiseOpenFileLimit();

  // A missing, zero or negative retry_interval becomes 300 seconds.
  std::int64_t interval = config::GetIntWithDefault("retry_interval", 0);
  if (interval <= 0) {
    log::Infof("retry_interval is not set, using default: %d seconds.", 300);
    interval = 300;
  }

  // There is no exit from this loop. Whatever startServer returns is logged as an error, and the
  // next attempt follows after the interval.
  while (true) {
    Error err = startServer(opt.reg);
    log::Errorf("error while trying to start the web-proxy: %v", err);
    log::Infof("retrying in %d seconds", interval);
    std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
}

}  // namespace wp::app
