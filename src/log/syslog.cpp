/*
 * Implements syslog writers over Unix, TCP and UDP sockets. Dialing creates a ConnWriter and
 * connects it at once, so a writer is returned only after a first successful connection. Every
 * write goes through writeAndRetry under the writer's mutex. It formats one record from the
 * priority, a timestamp and, depending on form and target, the host name, tag and process ID, then
 * sends it; on failure it reconnects once and sends again. A local connection tries each hook
 * path, first as a datagram and then as a stream socket; network targets try each resolved address
 * in turn.
 */
#include "log/syslog.hpp"

#include "util/format.hpp"
#include "util/hostport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace wp::log {

namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // Lowercases the first letter of the strerror text unless the second letter is also uppercase,
  // so "Connection refused" becomes "connection refused" while an all-caps word keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back so the buffer stays zero-terminated even if the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Owns one socket descriptor: a move transfers it and leaves the source at -1, and it is closed on
// destruction or on move-assignment over an open Conn.
struct Conn {
  int fd = -1;
  std::string localAddr;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd(std::exchange(o.fd, -1)), localAddr(std::move(o.localAddr)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Close();
      fd = std::exchange(o.fd, -1);
      localAddr = std::move(o.localAddr);
    }
    return *this;
  }
  ~Conn() { Close(); }

  bool open() const { return fd >= 0; }
  Error Close() {
    if (fd < 0) return {};
    int r = ::close(std::exchange(fd, -1));
    return r == 0 ? Error() : Errorf("close: %s", errnoText(errno));
  }
  // One record, as one send for datagram sockets and fully for stream sockets.
  Error Send(std::string_view data) {
    // Loops on partial sends, which only stream sockets produce, and retries on EINTR;
    // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE.
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: %s", errnoText(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
};

// A send that times out fails, and writeAndRetry then reconnects once.
void setSendTimeout(int fd) {
  // A stalled server must not hold the writer for ever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    port = ntohs(a->sin6_port);
  } else {
    // Non-IP families give an empty string, which leaves an empty host name if gethostname also
    // failed.
    return {};
  }
  return hostport::Join(ip, std::to_string(port));
}

Result<Conn> dialUnix(int type, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero in sun_path.
  if (path.size() >= sizeof sa.sun_path) return Errorf("dial unix %s: invalid address", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  Conn c;
  c.fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return Errorf("dial unix %s: socket: %s", path, errnoText(errno));
  // On failure, returning destroys c, which closes the socket.
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Errorf("dial %s %s: connect: %s", type == SOCK_DGRAM ? "unixgram" : "unix", path, errnoText(errno));
  setSendTimeout(c.fd);
  return c;
}

Result<Conn> dialNetwork(std::string_view network, std::string_view raddr) {
  if (network == "unix") return dialUnix(SOCK_STREAM, std::string(raddr));
  if (network == "unixgram") return dialUnix(SOCK_DGRAM, std::string(raddr));
  int type = 0, family = AF_UNSPEC;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") type = SOCK_STREAM;
  else if (network == "udp" || network == "udp4" || network == "udp6") type = SOCK_DGRAM;
  else return Errorf("dial %s: unknown network %s", network, network);
  // The 4 and 6 forms restrict resolution to one address family; the bare names allow both.
  if (network.ends_with('4')) family = AF_INET;
  if (network.ends_with('6')) family = AF_INET6;

  auto hp = hostport::Parse(raddr);
  if (hp.port.empty()) return Errorf("dial %s %s: missing port in address", network, raddr);
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  // An empty host is passed as null; without AI_PASSIVE, getaddrinfo then resolves to a loopback
  // address.
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dial %s %s: lookup %s: %s", network, raddr, hp.host, gai_strerror(rc));
  // The result list is freed on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  Error last;
  // Addresses are tried in resolver order and the first that connects wins; each failed attempt
  // closes its socket when c leaves scope.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Conn c;
    c.fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (c.fd < 0) {
      last = Errorf("dial %s %s: socket: %s", network, raddr, errnoText(errno));
      continue;
    }
    if (::connect(c.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Errorf("dial %s %s: connect: %s", network, raddr, errnoText(errno));
      continue;
    }
    setSendTimeout(c.fd);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) c.localAddr = sockaddrText(local);
    return c;
  }
  // Reports the last failure's error, or "no address" if the list held no entries.
  return last ? last : Errorf("dial %s %s: no address", network, raddr);
}

// Both record forms share the connection handling: write, and on failure reconnect
// once and write again.
class ConnWriter : public Writer {
 public:
  // Platform writes RFC 3164-style records with a tag and process ID; Cef writes RFC 3339-stamped
  // records without them.
  enum class Form { Platform, Cef };

  ConnWriter(Form form, std::string network, std::string raddr, int priority, std::string tag, SyslogHooks hooks)
      : form_(form), network_(std::move(network)), raddr_(std::move(raddr)), priority_(priority),
        tag_(std::move(tag)), hooks_(std::move(hooks)), hostname_(hostName()) {}

  // Used by the dial functions for the first connection; later reconnects go through
  // writeAndRetry.
  Error Connect() {
    std::lock_guard l(mu_);
    return connect();
  }

  Error Close() override {
    std::lock_guard l(mu_);
    return conn_.Close();
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (Error e = writeAndRetry(priority_, bytes)) return e;
    return bytes.size();
  }

 protected:
  // Keeps the facility bits and replaces the low three severity bits. Example: priority 30
  // (daemon, info) with s = 3 gives 24 | 3 = 27.
  Error WriteSeverity(int s, std::string_view m) override { return writeAndRetry((priority_ & ~7) | s, m); }

 private:
  // The caller holds mu_. Any old connection is closed first. An empty network means the local
  // syslog service, which CEF writers reject.
  Error connect() {
    conn_.Close();
    local_ = false;
    if (network_.empty()) {
      if (form_ == Form::Cef) return Error::New("ceflogger: invalid network");
      // Every path is tried as a datagram socket before any path is tried as a stream socket.
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        for (const auto& path : hooks_.localPaths) {
          auto c = dialUnix(type, path);
          if (c.ok()) {
            conn_ = std::move(c.value);
            local_ = true;
            return {};
          }
        }
      }
      return Error::New("Unix syslog delivery error");
    }
    auto c = dialNetwork(network_, raddr_);
    if (!c.ok()) return c.err;
    conn_ = std::move(c.value);
    // When gethostname gave nothing, the connection's local address is used as the host name in
    // records.
    if (hostname_.empty()) hostname_ = conn_.localAddr;
    return {};
  }

  Error writeAndRetry(int priority, std::string_view msg) {
    std::lock_guard l(mu_);
    // A closed connection skips the first attempt; otherwise one failed write leads to one
    // reconnect and one retry, and the retry's error is returned.
    if (conn_.open() && !write(priority, msg)) return {};
    if (Error e = connect()) return e;
    return write(priority, msg);
  }

  Error write(int priority, std::string_view msg) {
    // A newline is added only when the message lacks one.
    std::string_view nl = msg.ends_with('\n') ? "" : "\n";
    auto now = hooks_.now();
    std::string record;
    // CEF records carry an RFC 3339 time and the host name; local records use the short stamp and
    // omit the host; network records carry time, host, tag and process ID.
    if (form_ == Form::Cef)
      record = Sprintf("<%d>%s %s %s%s", priority, FormatRFC3339(now), hostname_, msg, nl);
    else if (local_)
      record = Sprintf("<%d>%s %s[%d]: %s%s", priority, FormatStamp(now), tag_, int(::getpid()), msg, nl);
    else
      record = Sprintf("<%d>%s %s %s[%d]: %s%s", priority, FormatRFC3339(now), hostname_, tag_, int(::getpid()), msg, nl);
    return conn_.Send(record);
  }

  const Form form_;
  const std::string network_, raddr_;
  const int priority_;
  const std::string tag_;
  const SyslogHooks hooks_;
  std::mutex mu_;
  // Taken from gethostname at construction, and possibly from the local socket address on a
  // connect.
  std::string hostname_;
  Conn conn_;
  // Selects the local record form; set only by connect.
  bool local_ = false;
};

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is the local offset east of UTC in seconds. Example: -16200 gives "-04:30", since
  // 16200 / 3600 = 4 and 1800 / 60 = 30.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, int(off / 3600), int(off % 3600 / 60));
}

std::string FormatStamp(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTime(t);
  // %2d pads the day with a space, so day 5 prints as " 5".
  return Sprintf("%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::unique_ptr<Writer>> DialSyslog(std::string_view network, std::string_view raddr, int priority,
                                           std::string_view tag, const SyslogHooks& hooks) {
  // Valid priorities are 0..191: 24 facilities times 8, plus one of 8 severities.
  if (priority < 0 || priority > 191) return Error::New("syslog: invalid priority");
  auto w = std::make_unique<ConnWriter>(ConnWriter::Form::Platform, std::string(network), std::string(raddr), priority,
                                        std::string(tag), hooks);
  // No writer is returned unless the first connection succeeds.
  if (Error e = w->Connect()) return e;
  return std::unique_ptr<Writer>(std::move(w));
}

namespace ceflogger {

Result<std::unique_ptr<Writer>> Dial(std::string_view network, std::string_view raddr, int priority,
                                     const SyslogHooks& hooks) {
  // Same range as DialSyslog; the tag is left empty because CEF records do not include one.
  if (priority < 0 || priority >= 192) return Error::New("ceflogger: invalid priority");
  auto w = std::make_unique<ConnWriter>(ConnWriter::Form::Cef, std::string(network), std::string(raddr), priority,
                                        std::string(), hooks);
  if (Error e = w->Connect()) return e;
  return std::unique_ptr<Writer>(std::move(w));
}

}  // namespace ceflogger

}  // namespace wp::log
