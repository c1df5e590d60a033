// Helpers for the tests of this module: a log capture, loopback sockets that
// refuse, stay silent or answer with scripted bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/writer.h"
#include "logfilter/logger.h"

namespace ruvo::restsms::testing {

// Collects every log line (all levels) while alive, then restores the output.
class LogCapture : public Writer {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    logfilter::StdFilterReset();
    capture->previous_ = logfilter::SetOutput(capture);
    return capture;
  }
  void Uninstall() { logfilter::SetOutput(previous_); }

  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Writer> previous_;
};

inline int LoopbackSocket(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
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
  explicit ScriptedServer(std::string reply) : reply_(std::move(reply)), fd_(LoopbackSocket(&port_)) {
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

}  // namespace ruvo::restsms::testing
