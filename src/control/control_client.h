// The scripting subcommands' side of the control socket (protocol.h).
//
//   auto answer = CallControl(path, request, [](std::string_view b) { ... });
//   if (!answer.ok())          -> the socket failed, or the server's error
//   else if (!answer->served)  -> no interface runs: do the work directly
//
// Thread safety: none needed; one call per subcommand.
#pragma once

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
// "control socket: ..." when the connection breaks.
Result<CallResult> CallControl(const std::string& path, const Request& request,
                               const std::function<bool(std::string_view bytes)>& out,
                               const std::function<void(std::string_view line)>& skipped = {});

}  // namespace ruvo::control
