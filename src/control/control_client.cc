/*
 * Calls the running interface over its Unix control socket: Connect reaches the socket and refuses
 * a peer of another user, SendRequest writes the request as one JSON frame, and AnswerStream reads
 * frames back through the FrameDecoder it owns along with the socket. CallControl hands data
 * frames to `out`, skipped frames to `skipped`, and stops at the JSON end frame; Open and Next
 * serve answers that keep streaming. Connect's -1 for nothing listening becomes served=false or
 * kNotFound.
 */
#include "control/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::control {
namespace {

Error SocketError(std::string_view what) { return Error(Sprintf("control socket: %s", what)); }

// Connects to `path` and checks that the peer is this user; -1 with no
// error when nothing listens there (no file, or a file left by a run that
// has ended).
Result<int> Connect(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that does not fit sun_path with its terminating NUL counts as nothing listening, like a
  // missing file.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError(ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    // No file, a file nobody listens on, or a non-directory in the path: -1, so the caller does
    // the work itself.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return -1;
    if (err == EACCES || err == EPERM) return SocketError("permission denied");
    return SocketError(ErrnoText(err));
  }
  if (timeout.count() > 0) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // Worked: 2500 ms gives tv_sec 2 and tv_usec 500000; a blocking recv that waits longer then
    // fails with EAGAIN, which NextFrame reports as "no answer".
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // Only our own interface may answer for us.
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the listening process's credentials; its uid must equal this process's
  // effective uid.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return SocketError("not served by this user");
  }
  return fd;
}

void SendRequest(int fd, const Request& request) {
  const std::string frame = EncodeFrame(kJsonFrame, EncodeRequest(request));
  std::string_view rest = frame;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the server may have answered with an error already; read it
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<CallResult> CallControl(const std::string& path, const Request& request,
                               const std::function<bool(std::string_view bytes)>& out,
                               const std::function<void(std::string_view line)>& skipped,
                               std::chrono::milliseconds timeout) {
  Result<int> connected = Connect(path, timeout);
  if (!connected.ok()) return connected.error();
  if (*connected < 0) return CallResult{false};
  // The stream takes the socket here, so each return below closes it through the destructor.
  AnswerStream stream(*connected);
  SendRequest(*connected, request);
  CallResult result{true};
  while (true) {
    // The timeout bounds each wait for data, not the whole call: a server that keeps sending never
    // times out.
    Result<Frame> frame = stream.NextFrame(timeout);
    if (!frame.ok()) return frame.error();
    if (frame->kind == kJsonFrame) {
      Status end = ParseEnd(frame->payload);
      if (!end.ok()) return end.error();
      return result;
    }
    if (frame->kind == kSkippedFrame) {
      ++result.skipped;
      if (skipped) skipped(frame->payload);
      continue;
    }
    // Any frame kind other than JSON or skipped counts as output; `out` returning false ends the
    // call with "output closed".
    if (!out(frame->payload)) return SocketError("output closed");
  }
}

Result<AnswerStream> AnswerStream::Open(const std::string& path, const Request& request) {
  Result<int> connected = Connect(path, {});
  if (!connected.ok()) return connected.error();
  if (*connected < 0) return Error("control socket: nothing listens", ErrorCode::kNotFound);
  SendRequest(*connected, request);
  return AnswerStream(*connected);
}

AnswerStream::AnswerStream(int fd) : fd_(fd) {}

AnswerStream::AnswerStream(AnswerStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), decoder_(std::move(other.decoder_)) {}

AnswerStream& AnswerStream::operator=(AnswerStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    decoder_ = std::move(other.decoder_);
  }
  return *this;
}

AnswerStream::~AnswerStream() {
  if (fd_ >= 0) ::close(fd_);
}

void AnswerStream::Shutdown() {
  // shutdown rather than close keeps the descriptor valid for a thread blocked in recv, which then
  // reads 0 and fails with "the interface closed the connection".
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<Frame> AnswerStream::NextFrame(std::chrono::milliseconds timeout) {
  char buf[65536];
  while (true) {
    // A frame already buffered is returned before any read, so one recv that brought several
    // frames serves several calls.
    auto frame = decoder_.Next();
    if (!frame.ok()) return SocketError(frame.error().message());
    if (frame->has_value()) return std::move(**frame);
    // With a zero timeout there is no poll: recv blocks until data arrives or a timeout set at
    // connect expires.
    if (timeout.count() > 0) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return SocketError("no answer");
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketError("no answer");
      return SocketError(ErrnoText(errno));
    }
    if (n == 0) return SocketError("the interface closed the connection");
    decoder_.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
}

Result<std::string> AnswerStream::Next(std::chrono::milliseconds timeout) {
  while (true) {
    Result<Frame> frame = NextFrame(timeout);
    if (!frame.ok()) return frame.error();
    if (frame->kind == kDataFrame) return std::move(frame->payload);
    if (frame->kind == kJsonFrame) {
      Status end = ParseEnd(frame->payload);
      if (!end.ok()) return end.error();
      // Skipped frames were dropped above; an end frame with no error still fails here, since this
      // answer was meant to keep streaming.
      return SocketError("the answer ended");
    }
  }
}

}  // namespace ruvo::control
