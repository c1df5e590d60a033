#include "control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/system_error.h"

namespace ruvo::control {

struct ControlServer::Shared {
  Handler handler;
  // Connections whose whole request has arrived, waiting for a worker.
  struct Job {
    int fd;
    Request request;
  };
  Mutex mu;
  CondVar ready;
  std::deque<Job> jobs GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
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

void CloseConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The request of `frame`, or the error to answer it with.
Result<Request> RequestOf(const Frame& frame) {
  if (frame.kind != kJsonFrame) return Error("bad request: not a JSON frame");
  return ParseRequest(frame.payload);
}

// Sends `bytes` if the socket takes a first part of them at once, and then
// the rest: true when all of them went. `gone` tells why not: false when
// the socket had no room (nothing was sent), true when the client is gone
// or stalled halfway (and is hung up on).
bool SendNow(int fd, std::string_view bytes, bool& gone) {
  gone = false;
  const Clock::time_point deadline = Clock::now() + kStalledClientLimit;
  bool begun = false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      begun = true;
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      gone = true;
      return false;
    }
    if (!begun) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd writable{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&writable, 1, static_cast<int>(left)) == 0) {
      ::shutdown(fd, SHUT_RDWR);
      gone = true;
      return false;
    }
  }
  return true;
}

void Serve(int fd, const Request& request, ControlServer::Shared& shared) {
  bool open = true;
  const ControlServer::Output out = [fd, &open](std::string_view bytes) {
    open = open && SendAll(fd, EncodeFrame(kDataFrame, bytes));
    return open;
  };
  const ControlServer::Output out_now = [fd, &open](std::string_view bytes) {
    if (!open) return false;
    bool gone = false;
    const bool sent = SendNow(fd, EncodeFrame(kDataFrame, bytes), gone);
    if (gone) open = false;
    return sent;
  };
  const ControlServer::Output skipped = [fd, &open](std::string_view line) {
    open = open && SendAll(fd, EncodeFrame(kSkippedFrame, line));
    return open;
  };
  const Status outcome = shared.handler(request, out, skipped, out_now);
  if (open) SendEnd(fd, outcome);
}

// A worker: serves whole requests until the server stops and none is left.
void Work(const std::shared_ptr<ControlServer::Shared>& shared) {
  while (true) {
    std::optional<ControlServer::Shared::Job> job;
    {
      MutexLock lock(shared->mu);
      while (shared->jobs.empty() && !shared->stopping) shared->ready.Wait(shared->mu);
      if (shared->jobs.empty()) return;
      job.emplace(std::move(shared->jobs.front()));
      shared->jobs.pop_front();
    }
    Serve(job->fd, job->request, *shared);
    CloseConnection(job->fd);
    // A screen's event stream lasted as long as the screen, and another
    // worker took this one's place meanwhile (see ReadRequest).
    if (job->request.command == Command::kAttach) return;
  }
}

// A connection whose request is still arriving.
struct Pending {
  int fd;
  Clock::time_point deadline;
  FrameDecoder decoder{kMaxRequestBytes};
};

// Answers a connection whose request never became one, and closes it.
void Finish(Pending& p, const Status& outcome) {
  SendEnd(p.fd, outcome);
  CloseConnection(p.fd);
}

// Reads what has arrived of `p`'s request (without waiting) and, once it
// is whole, hands it to a worker; true when `p` is done with (handed on or
// answered with an error). A screen's event stream keeps its worker as long
// as the screen stays: `workers_owed` counts the workers to start in their
// place.
bool ReadRequest(Pending& p, char* buf, size_t size,
                 const std::shared_ptr<ControlServer::Shared>& shared, int& workers_owed) {
  const ssize_t n = ::recv(p.fd, buf, size, MSG_DONTWAIT);
  if (n == 0) {
    Finish(p, Error("request incomplete"));
    return true;
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    Finish(p, SystemError("read", errno));
    return true;
  }
  p.decoder.Append(std::string_view(buf, static_cast<size_t>(n)));
  auto frame = p.decoder.Next();
  if (!frame.ok()) {
    Finish(p, frame.error());
    return true;
  }
  if (!frame->has_value()) return false;
  Result<Request> request = RequestOf(**frame);
  if (!request.ok()) {
    Finish(p, request.error());
    return true;
  }
  if (request->command == Command::kAttach) ++workers_owed;
  {
    MutexLock lock(shared->mu);
    shared->jobs.push_back({p.fd, std::move(*request)});
  }
  shared->ready.NotifyOne();
  return true;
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

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  if (bound != 0 || ::listen(fd, kListenBacklog) != 0) {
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
  for (int i = 0; i < kWorkers; ++i) std::thread([shared] { Work(shared); }).detach();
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
  {
    MutexLock lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->ready.NotifyAll();
  ::unlink(path_.c_str());
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

void ControlServer::AcceptLoop() {
  std::list<Pending> pending;
  std::vector<pollfd> fds;
  std::vector<std::list<Pending>::iterator> polled;
  char buf[65536];
  // Workers to start in the place of those that serve screens' streams, a
  // moment after the first of them was owed: starting a thread then does
  // not take a core from the screen's first answer.
  int workers_owed = 0;
  Clock::time_point owed_since;
  const auto read_request = [&](Pending& p) {
    const int owed = workers_owed;
    const bool done = ReadRequest(p, buf, sizeof buf, shared_, workers_owed);
    if (owed == 0 && workers_owed > 0) owed_since = Clock::now();
    return done;
  };
  while (true) {
    // The soonest deadline bounds the wait.
    const Clock::time_point now = Clock::now();
    int timeout = -1;
    if (workers_owed > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            owed_since + kStartOwedWorkersAfter - now)
                            .count();
      timeout = static_cast<int>(std::max<int64_t>(0, left + 1));
    }
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}});
    polled.clear();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      fds.push_back({it->fd, POLLIN, 0});
      polled.push_back(it);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(it->deadline - now).count();
      const int wait = static_cast<int>(std::max<int64_t>(0, left + 1));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;

    const Clock::time_point after = Clock::now();
    if (workers_owed > 0 && after >= owed_since + kStartOwedWorkersAfter) {
      for (; workers_owed > 0; --workers_owed) std::thread([s = shared_] { Work(s); }).detach();
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      Pending& p = *polled[i];
      bool done = fds[i + 2].revents != 0 && read_request(p);
      if (!done && after >= p.deadline) {
        Finish(p, Error("request timed out"));
        done = true;
      }
      if (done) pending.erase(polled[i]);
    }

    if ((fds[0].revents & POLLIN) == 0) continue;
    // Everything the backlog holds (the listening socket does not block).
    for (int accepted = 0; accepted < kListenBacklog; ++accepted) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      // Who is calling, before a byte is read.
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        SendEnd(fd, Error("permission denied"));
        ::close(fd);
        continue;
      }
      if (pending.size() >= static_cast<size_t>(kMaxConnections)) {
        SendEnd(fd, Error("busy"));
        ::close(fd);
        continue;
      }
      Pending p{fd, Clock::now() + kRequestTimeout};
      // The request has mostly arrived with the connection: no wait for
      // the next round of polling.
      if (!read_request(p)) pending.push_back(std::move(p));
    }
  }
  // Stopped: the requests still arriving are not served.
  for (Pending& p : pending) Finish(p, Error("stopped"));
}

}  // namespace ruvo::control
