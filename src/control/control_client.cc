#include "control/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::control {
namespace {

Error SocketError(std::string_view what) { return Error(Sprintf("control socket: %s", what)); }

}  // namespace

Result<CallResult> CallControl(const std::string& path, const Request& request,
                               const std::function<bool(std::string_view bytes)>& out,
                               const std::function<void(std::string_view line)>& skipped) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return CallResult{false};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SocketError(ErrnoText(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    // Nothing there, or a file left by a run that has ended.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return CallResult{false};
    if (err == EACCES || err == EPERM) return SocketError("permission denied");
    return SocketError(ErrnoText(err));
  }
  // Only our own interface may answer for us.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != ::geteuid()) {
    return SocketError("not served by this user");
  }

  const std::string frame = EncodeFrame(kJsonFrame, EncodeRequest(request));
  std::string_view rest = frame;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the server may have answered with an error already; read it
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }

  FrameDecoder decoder(kMaxAnswerFrameBytes);
  CallResult result{true};
  char buf[65536];
  while (true) {
    auto frame_or = decoder.Next();
    if (!frame_or.ok()) return SocketError(frame_or.error().message());
    if (frame_or->has_value()) {
      Frame& f = **frame_or;
      if (f.kind == kJsonFrame) {
        Status end = ParseEnd(f.payload);
        if (!end.ok()) return end.error();
        return result;
      }
      if (f.kind == kSkippedFrame) {
        ++result.skipped;
        if (skipped) skipped(f.payload);
        continue;
      }
      if (!out(f.payload)) return SocketError("output closed");
      continue;
    }
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SocketError(ErrnoText(errno));
    }
    if (n == 0) return SocketError("the interface closed the connection");
    decoder.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace ruvo::control
