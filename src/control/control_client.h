// The scripting subcommands' side of the control socket (protocol.h).
//
//   auto answer = CallControl(path, request, [](std::string_view b) { ... });
//   if (!answer.ok())          -> the socket failed, or the server's error
//   else if (!answer->served)  -> no interface runs: do the work directly
//
// Thread safety: none needed; one call per subcommand.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "control/protocol.h"

namespace ruvo::control {

struct CallResult {
  // False when nothing listens at the path (no file, or a file no process
  // serves): the caller does the work itself. Nothing was sent then.
  bool served = false;
  // Lines the interface sent about pieces it passed over (given to `skipped`).
  size_t skipped = 0;
};

// Sends `request` to the interface listening at `path` and passes each piece
// of output to `out` (which returns false to stop reading), and each line
// about a piece passed over to `skipped` (when given). Fails with the
// interface's error text, with "control socket: permission denied" when the
// socket cannot be reached for its mode, with "control socket: not served
// by this user" when another user's process listens there, or with
// "control socket: ..." when the connection breaks. With a `timeout`, a
// server that sends nothing for that long fails the call ("control socket:
// no answer"): for a screen, which must not hang on a service that does.
Result<CallResult> CallControl(const std::string& path, const Request& request,
                               const std::function<bool(std::string_view bytes)>& out,
                               const std::function<void(std::string_view line)>& skipped = {},
                               std::chrono::milliseconds timeout = {});

// A request whose answer is a stream of data frames that lasts (an attached
// screen's "attach"): frames are read one at a time.
class AnswerStream {
 public:
  // Connects and sends `request`. Errors as CallControl's; a path nothing
  // listens at gives "control socket: nothing listens" with
  // ErrorCode::kNotFound.
  static Result<AnswerStream> Open(const std::string& path, const Request& request);
  AnswerStream(AnswerStream&&) noexcept;
  AnswerStream& operator=(AnswerStream&&) noexcept;
  ~AnswerStream();

  // The next data frame's payload, waiting at most `timeout`. The server's
  // end frame gives its error (or "control socket: the answer ended"), and a
  // silent server "control socket: no answer".
  Result<std::string> Next(std::chrono::milliseconds timeout);
  // Ends the connection; a Next waiting on another thread returns an error.
  void Shutdown();

  // For CallControl: takes the connected `fd`.
  explicit AnswerStream(int fd);
  // The next frame of any kind.
  Result<Frame> NextFrame(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  FrameDecoder decoder_{kMaxAnswerFrameBytes};
};

}  // namespace ruvo::control
