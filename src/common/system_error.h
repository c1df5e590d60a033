// The error of a failed operating-system call.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo {

// "WHAT: reason" for the failed system call `what` (the reason is
// strerror(err)), with ErrorCode::kSystem. For a call on a named file,
// FileError in common/file.h reads "WHAT PATH: reason".
Error SystemError(std::string_view what, int err = errno);

// strerror(err) ("Permission denied"), safe to call from any thread.
std::string ErrnoText(int err);

// errno's text the way the program's own messages read: "permission denied".
std::string SystemText(int err);

}  // namespace ruvo
