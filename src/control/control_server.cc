#include "control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/file.h"
#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::control {

struct ControlServer::Shared {
  Handler handler;
  std::atomic<int> connections{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `bytes`; false when the peer is gone.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SendEnd(int fd, const Status& outcome) {
  (void)SendAll(fd, EncodeFrame(kJsonFrame, EncodeEnd(outcome)));
}

// Reads the request frame within the deadline.
Result<Frame> ReadRequest(int fd) {
  FrameDecoder decoder(kMaxRequestBytes);
  const Clock::time_point deadline = Clock::now() + kRequestTimeout;
  char buf[65536];
  while (true) {
    auto frame = decoder.Next();
    if (!frame.ok()) return frame.error();
    if (frame->has_value()) return std::move(**frame);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error("request timed out");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return SystemError("poll", errno);
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return Error("request incomplete");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError("read", errno);
    }
    decoder.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
}

void Serve(int fd, const std::shared_ptr<ControlServer::Shared>& shared) {
  auto frame = ReadRequest(fd);
  if (!frame.ok()) {
    SendEnd(fd, frame.error());
    return;
  }
  if (frame->kind != kJsonFrame) {
    SendEnd(fd, Error("bad request: not a JSON frame"));
    return;
  }
  auto request = ParseRequest(frame->payload);
  if (!request.ok()) {
    SendEnd(fd, request.error());
    return;
  }
  bool open = true;
  const ControlServer::Output out = [fd, &open](std::string_view bytes) {
    open = open && SendAll(fd, EncodeFrame(kDataFrame, bytes));
    return open;
  };
  const ControlServer::Output skipped = [fd, &open](std::string_view line) {
    open = open && SendAll(fd, EncodeFrame(kSkippedFrame, line));
    return open;
  };
  const Status outcome = shared->handler(*request, out, skipped);
  if (open) SendEnd(fd, outcome);
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& path,
                                                            Handler handler) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return Error(Sprintf("control socket path too long: %s", path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  // Whatever is at the path was left by a run that ended without removing
  // it: the database's lock, held by our caller, rules out a live one.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0) {
      ::close(fd);
      return Error(Sprintf("control socket %s: cannot replace the file there", path));
    }
  }
  // 0600 from the start: the mode is set by the umask at bind.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    const Error e = FileError("bind", path, bound != 0 ? bind_errno : errno);
    ::close(fd);
    return e;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const Error e = SystemError("pipe", errno);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  std::unique_ptr<ControlServer> server(new ControlServer(path, fd, wake, std::move(shared)));
  server->acceptor_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

ControlServer::ControlServer(std::string path, int listen_fd, const int wake_fd[2],
                             std::shared_ptr<Shared> shared)
    : path_(std::move(path)), listen_fd_(listen_fd), shared_(std::move(shared)) {
  wake_fd_[0] = wake_fd[0];
  wake_fd_[1] = wake_fd[1];
}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  ::unlink(path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

void ControlServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Who is calling, before a byte is read.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      SendEnd(fd, Error("permission denied"));
      ::close(fd);
      continue;
    }
    if (shared_->connections.fetch_add(1) >= kMaxConnections) {
      shared_->connections.fetch_sub(1);
      SendEnd(fd, Error("busy"));
      ::close(fd);
      continue;
    }
    std::thread([fd, shared = shared_] {
      Serve(fd, shared);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      shared->connections.fetch_sub(1);
    }).detach();
  }
}

}  // namespace ruvo::control
