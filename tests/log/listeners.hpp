/*
 * Provides move-only socket owners that tests use as syslog and stream servers: LoopbackListener
 * binds an ephemeral loopback port and UnixListener binds a filesystem path, each either for
 * datagrams or, after listen, for accepted connections. Every listening and accepted socket gets a
 * receive time-out, so a missing record makes Recv return an empty string instead of blocking the
 * test forever.
 */
#pragma once
// Loopback and Unix-socket receivers for syslog records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace wp::log::testing {

inline void setRecvTimeout(int fd) {
  // Five seconds bounds each recv; when it expires recv fails and recvFrom returns "".
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Moving clears the source descriptor so only one object closes it; this is what lets Accept
  // return a Socket by value.
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Socket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 protected:
  int fd_ = -1;
};

// Binds 127.0.0.1:0 for datagrams (SOCK_DGRAM) or connections (SOCK_STREAM).
class LoopbackListener : public Socket {
 public:
  // Port 0 lets the kernel pick a free port; getsockname reads back the chosen one so Address can
  // report it.
  explicit LoopbackListener(int type) : Socket(::socket(AF_INET, type, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Only stream sockets listen; a backlog of 4 queues connections not yet accepted, so a client
    // can finish dialing before Accept is called.
    if (type == SOCK_STREAM) ::listen(fd_, 4);
    setRecvTimeout(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The next datagram ("" after the time-out).
  std::string Recv() { return recvFrom(fd_); }

  Socket Accept() {
    Socket s(::accept(fd_, nullptr, nullptr));
    setRecvTimeout(s.fd());
    return s;
  }

  static std::string recvFrom(int fd) {
    // 65536 bytes covers the largest UDP datagram, and recv on a datagram socket returns one whole
    // datagram, so a record is never split.
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Errors, time-outs and a zero-length read all yield an empty string.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Reads a stream until `want` bytes arrived (or the time-out).
  static std::string ReadN(int fd, std::size_t want) {
    std::string out;
    while (out.size() < want) {
      std::string part = recvFrom(fd);
      // A stream may split a record over several reads; an empty part means a time-out or a closed
      // peer and ends the loop with whatever has arrived.
      if (part.empty()) break;
      out += part;
    }
    return out;
  }

 private:
  int port_ = 0;
};

class UnixListener : public Socket {
 public:
  UnixListener(const std::string& path, int type) : Socket(::socket(AF_UNIX, type, 0)), path_(path) {
    ::unlink(path.c_str());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // strncpy leaves the last byte of the zeroed sun_path as the terminator; a longer path is cut
    // short.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (type == SOCK_STREAM) ::listen(fd_, 4);
    setRecvTimeout(fd_);
  }
  // The path is unlinked here; the descriptor is closed afterwards by ~Socket.
  ~UnixListener() { ::unlink(path_.c_str()); }
  std::string Recv() { return LoopbackListener::recvFrom(fd_); }
  Socket Accept() {
    Socket s(::accept(fd_, nullptr, nullptr));
    setRecvTimeout(s.fd());
    return s;
  }

 private:
  std::string path_;
};

}  // namespace wp::log::testing
