// Helpers for the tests of this module: a log line counter, loopback sockets
// that refuse, stay silent or answer with scripted bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/writer.h"
#include "logfilter/logger.h"

namespace ruvo::restsms::testing {

// Counts the "Info: received message from", "Info: repeated push from" and
// "Error: " log lines without keeping them, except the first three errors
// (for a failure message).
class CountingLog : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    // The level word comes first; the message may quote anything.
    const size_t info = bytes.find("Info: received message from ");
    const size_t again = bytes.find("Info: repeated push from ");
    const size_t error = bytes.find("Error: ");
    if (info < error && info < again) ++received_;
    if (again < error && again < info) ++repeated_;
    if (error < info && error < again && ++errors_ <= 3) {
      MutexLock lock(mu_);
      first_errors_.emplace_back(bytes);
    }
    return bytes.size();
  }
  std::vector<std::string> first_errors() {
    MutexLock lock(mu_);
    return first_errors_;
  }
  void Reset() {
    MutexLock lock(mu_);
    received_ = 0;
    repeated_ = 0;
    errors_ = 0;
    first_errors_.clear();
  }
  int received() const { return received_; }
  int repeated() const { return repeated_; }
  int errors() const { return errors_; }

 private:
  std::atomic<int> received_{0};
  std::atomic<int> repeated_{0};
  std::atomic<int> errors_{0};
  Mutex mu_;
  std::vector<std::string> first_errors_ GUARDED_BY(mu_);
};

inline int LoopbackSocket(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 on loopback: the kernel picks a free port, which getsockname reads back.
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port on which nothing listens: connections are refused.
inline int RefusingPort() {
  int port = 0;
  ::close(LoopbackSocket(&port));
  return port;
}

// A loopback listener that never accepts: connections complete in the
// kernel, requests are never answered.
class SilentListener {
 public:
  SilentListener() : fd_(LoopbackSocket(&port_)) { ::listen(fd_, 16); }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

// Accepts connections one at a time, reads the request head, writes `reply`
// verbatim and closes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply)
      : reply_(std::move(reply)), fd_(LoopbackSocket(&port_)) {
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      for (size_t sent = 0; sent < reply_.size();) {
        const ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  std::string reply_;
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connected loopback socket with a receive time-out, or -1.
// A socket connected to 127.0.0.1:port, bound first to `source` (a loopback
// address such as "127.0.0.2") unless that is empty, with a receive
// time-out; -1 on failure.
inline int ConnectFrom(const std::string& source, int port, int timeout_seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if ((!source.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline int Connect(int port, int timeout_seconds = 10) {
  return ConnectFrom("", port, timeout_seconds);
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or the receive time-out).
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct RawReply {
  int status = 0;  // 0: no reply
  std::string body;
};

inline RawReply ParseReply(const std::string& raw) {
  RawReply reply;
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  const size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

// Sends `request` on a fresh connection (from `source` as ConnectFrom has
// it) and returns what comes back.
inline RawReply ExchangeFrom(const std::string& source, int port, std::string_view request) {
  const int fd = ConnectFrom(source, port);
  if (fd < 0) return {};
  SendAll(fd, request);
  RawReply reply = ParseReply(ReadAll(fd));
  ::close(fd);
  return reply;
}

inline RawReply Exchange(int port, std::string_view request) {
  return ExchangeFrom("", port, request);
}

// A request with a body and "Connection: close".
inline std::string Request(std::string_view method, std::string_view path, std::string_view body) {
  std::string out(method);
  out += " ";
  out += path;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace ruvo::restsms::testing
